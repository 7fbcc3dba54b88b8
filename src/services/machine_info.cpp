/*
 * Gathers a description of the running Linux machine and returns it as a Python dict or as JSON.
 * The sources are /proc files, the host name, /etc/os-release with /etc/lsb-release as a fallback,
 * a NETLINK_ROUTE query for the local IPv4 address, and getifaddrs for a link-layer address.
 * collect_machine_facts fills a MachineInfo, and any member whose source fails keeps its default.
 * The fingerprint is computed last, after the fields it hashes are set. The dict and JSON builders
 * only read a finished MachineInfo, and every collection reads all sources again.
 */
#include "services/machine_info.hpp"

#include "text/fingerprint.hpp"
#include "text/unicode_text.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

namespace {

// ---------------------------------------------------------------------------
// Files

// The whole file as text; nullopt when it cannot be read or is not UTF-8.
std::optional<std::string> read_text_file(const char* path) {
    // O_CLOEXEC keeps the descriptor from passing to a program started by exec while the file is
    // open.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried. Any other error discards what was read so
        // far.
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        // The file is read until end of file rather than up to a known size, so files whose length
        // is not known in advance are still read whole.
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Invalid UTF-8 is treated like an unreadable file, so the caller keeps its default.
    if (!unicode::is_valid_utf8(data)) return std::nullopt;
    return data;
}

// Calls `fn` with each line ("\n" separated, one "\r" before it dropped)
// until it returns true.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        // With no newline left, substr(0, npos) takes the rest of the text. A final line is
        // stripped of "\r" only when "\n" ends it, so "a\r\nb" gives "a" then "b", while a
        // trailing "b\r" keeps its "\r".
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (fn(line)) return;
        if (nl == std::string_view::npos) return;
        // After a trailing "\n" the text is empty, so "a\n" yields one line and no empty second
        // line.
        text.remove_prefix(nl + 1);
    }
}

// Calls `fn` with each line of a readable text file, as for_each_line does.
template <class Fn>
void for_each_file_line(const char* path, Fn&& fn) {
    if (std::optional<std::string> text = read_text_file(path)) for_each_line(*text, fn);
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// "MemTotal:  123 kB" times 1024; 0 when it cannot be read.
std::uint64_t memory_total() {
    constexpr std::string_view prefix = "MemTotal:";
    std::uint64_t bytes = 0;
    for_each_file_line("/proc/meminfo", [&](std::string_view line) {
        // A line shorter than the prefix gives a shorter substring, which cannot equal the prefix.
        if (line.substr(0, prefix.size()) != prefix) return false;
        std::string_view rest = trim_spaces(line.substr(prefix.size()));
        std::uint64_t kb = 0;
        // from_chars stops at the first non-digit, so "123 kB" parses as 123. For 16384 kB the
        // result is 16777216 bytes. The bound check prevents kb * 1024 from wrapping and leaves 0
        // instead.
        auto r = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
        if (r.ec == std::errc() && r.ptr != rest.data() && kb <= UINT64_MAX / 1024) bytes = kb * 1024;
        // The scan stops at the first MemTotal line even when that line does not parse.
        return true;
    });
    return bytes;
}

// Per-processor lines of /proc/stat (cpu0, cpu1, ...; not the summary line).
std::uint32_t processor_count() {
    std::uint32_t count = 0;
    for_each_file_line("/proc/stat", [&](std::string_view line) {
        // A digit at index 3 is required, so "cpu0" and "cpu1" count but the summary "cpu " line
        // does not. With cpu, cpu0 … cpu3 present, the count is 4. Returning false makes the scan
        // visit every line.
        if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') ++count;
        return false;
    });
    return count;
}

// The first "model name" value of /proc/cpuinfo; empty when there is none.
std::string processor_brand() {
    std::string brand;
    for_each_file_line("/proc/cpuinfo", [&](std::string_view line) {
        std::size_t colon = line.find(':');
        // Only lines that begin with all ten characters of "model name" match, so a line starting
        // with just "model" does not.
        if (line.substr(0, 10) != "model name" || colon == std::string_view::npos) return false;
        // The brand is everything after the first colon, trimmed of spaces and tabs.
        brand = std::string(trim_spaces(line.substr(colon + 1)));
        return true;
    });
    return brand;
}

// ---------------------------------------------------------------------------
// Host name and OS release

std::optional<std::string> host_name() {
    long max = ::sysconf(_SC_HOST_NAME_MAX);
    // sysconf returns -1 when the limit is indeterminate. That value, and any above 4096, falls
    // back to 255.
    if (max <= 0 || max > 4096) max = 255;
    // One byte more than the longest name, so that a name of the full length
    // still fits with its terminating NUL.
    std::vector<char> buf(static_cast<std::size_t>(max) + 1, '\0');
    if (::gethostname(buf.data(), buf.size()) != 0) return std::nullopt;
    // strnlen bounds the search for the NUL by the buffer size, so the name never runs past the
    // buffer.
    std::string name(buf.data(), ::strnlen(buf.data(), buf.size()));
    if (!unicode::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// The remainder of the first line starting with `prefix`, double quotes removed.
std::optional<std::string> release_value(const std::optional<std::string>& text, std::string_view prefix) {
    // A missing file gives nullopt, so the caller can try the other release file.
    if (!text) return std::nullopt;
    std::optional<std::string> value;
    for_each_line(*text, [&](std::string_view line) {
        // The match is anchored at the line start and includes the "=". So "NAME=" does not match
        // "PRETTY_NAME=…" and "VERSION_ID=" does not match "VERSION=…".
        if (line.substr(0, prefix.size()) != prefix) return false;
        std::string v;
        // Every double quote is removed, not only the surrounding pair: NAME="Example" gives
        // Example. Single quotes stay.
        for (char c : line.substr(prefix.size()))
            if (c != '"') v += c;
        value = std::move(v);
        return true;
    });
    return value;
}

// ---------------------------------------------------------------------------
// Local IPv4 address over NETLINK_ROUTE

class NetlinkSocket {
public:
    // On failure fd_ stays negative. ok() reports this and the destructor skips close.
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (fd_ < 0) return;
        // The kernel answers at once; the limit only guards against a reply that never comes.
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted so that exactly one object closes the descriptor.
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    bool ok() const { return fd_ >= 0; }

    // Sends `request` and passes each answer to `on_answer` until it returns
    // true, the answers end, or an error or a malformed reply stops them.
    template <class OnAnswer>
    void exchange(nlmsghdr* request, OnAnswer&& on_answer) {
        // Each request gets a fresh sequence number, and replies carrying another number are
        // skipped. Late answers to route_source's request therefore cannot reach
        // first_global_address on the same socket.
        request->nlmsg_seq = ++seq_;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        // A zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
        if (::sendto(fd_, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return;
        // MSG_TRUNC makes recvfrom return the full datagram length. A reply longer than the
        // 32768-byte buffer therefore shows as n > buf.size() and ends the exchange instead of
        // being parsed cut short.
        std::vector<char> buf(32768);
        // The read count is bounded so that unrelated traffic cannot keep the loop going forever.
        // A retried EINTR also uses up one read.
        for (int reads = 0; reads < 4096; ++reads) {
            sockaddr_nl from{};
            socklen_t from_len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                   &from_len);
            if (n < 0 && errno == EINTR) continue;
            // A timeout from the one-second SO_RCVTIMEO makes recvfrom fail, and that failure ends
            // the exchange here.
            if (n <= 0 || static_cast<std::size_t>(n) > buf.size()) return;
            if (from.nl_pid != 0) continue;  // only the kernel answers
            auto len = static_cast<unsigned int>(n);
            // NLMSG_OK and NLMSG_NEXT shrink len as they go, and stop once the remaining bytes
            // cannot hold a complete message.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_seq != seq_) continue;
                // NLMSG_DONE ends a dump. An NLMSG_ERROR reply, acknowledgements included, ends
                // the exchange without reaching on_answer.
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return;
                if (on_answer(h)) return;
                // A reply without NLM_F_MULTI is a single message, so no more answers follow.
                if (!(h->nlmsg_flags & NLM_F_MULTI)) return;
            }
        }
    }

private:
    int fd_;
    std::uint32_t seq_ = 0;
};

std::string dotted_quad(const void* addr) {
    // The zeroed buffer makes a failed inet_ntop produce an empty string.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, addr, text, sizeof text);
    return text;
}

// The 4-byte value of attribute `type` among the attributes after a header.
const void* ipv4_attribute(rtattr* first, unsigned int len, unsigned short type) {
    for (rtattr* a = first; RTA_OK(a, len); a = RTA_NEXT(a, len))
        if (a->rta_type == type && RTA_PAYLOAD(a) >= 4) return RTA_DATA(a);
    return nullptr;
}

// The preferred source of the route towards 192.0.2.0 (a documentation
// address, so no traffic is implied), when its answer has universe scope.
std::optional<std::string> route_source(NetlinkSocket& nl) {
    // The request is laid out contiguously: the header, then the rtmsg, then room for one aligned
    // attribute with a 4-byte payload.
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[RTA_SPACE(4)];
    } req{};
    // At first the length covers only the header and the rtmsg. It locates the attribute and is
    // then grown to cover it.
    req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.header.nlmsg_type = RTM_GETROUTE;
    req.header.nlmsg_flags = NLM_F_REQUEST;
    req.route.rtm_family = AF_INET;
    // A destination length of 32 asks for the route to that single host.
    req.route.rtm_dst_len = 32;
    auto* dst = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.header.nlmsg_len));
    dst->rta_type = RTA_DST;
    dst->rta_len = RTA_LENGTH(4);
    in_addr target{};
    ::inet_pton(AF_INET, "192.0.2.0", &target);
    std::memcpy(RTA_DATA(dst), &target, 4);
    // Final length = the aligned header and rtmsg, plus the attribute header, plus its 4-byte
    // payload.
    req.header.nlmsg_len = NLMSG_ALIGN(req.header.nlmsg_len) + RTA_LENGTH(4);

    std::optional<std::string> source;
    nl.exchange(&req.header, [&](nlmsghdr* h) {
        // Other message types, and messages too short for an rtmsg, are passed over and the
        // exchange continues.
        if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
        auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
        // A route of any narrower scope is rejected, and local_ipv4 then falls back to the address
        // dump.
        if (rt->rtm_scope != RT_SCOPE_UNIVERSE) return false;
        const void* src = ipv4_attribute(RTM_RTA(rt), RTM_PAYLOAD(h), RTA_PREFSRC);
        if (src) source = dotted_quad(src);
        // Returning true once a source is found ends the exchange.
        return src != nullptr;
    });
    return source;
}

// The local address of the first IPv4 interface address of universe scope.
std::optional<std::string> first_global_address(NetlinkSocket& nl) {
    struct {
        nlmsghdr header;
        ifaddrmsg address;
    } req{};
    req.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.header.nlmsg_type = RTM_GETADDR;
    // NLM_F_DUMP asks for every address. The kernel sends them as multipart messages until
    // NLMSG_DONE.
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.address.ifa_family = AF_INET;

    std::optional<std::string> found;
    nl.exchange(&req.header, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
        auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
        if (ifa->ifa_family != AF_INET || ifa->ifa_scope != RT_SCOPE_UNIVERSE) return false;
        const void* local = ipv4_attribute(IFA_RTA(ifa), IFA_PAYLOAD(h), IFA_LOCAL);
        // IFA_ADDRESS is used only when IFA_LOCAL is absent.
        if (!local) local = ipv4_attribute(IFA_RTA(ifa), IFA_PAYLOAD(h), IFA_ADDRESS);
        if (local) found = dotted_quad(local);
        return local != nullptr;
    });
    return found;
}

std::optional<std::string> local_ipv4() {
    // One socket serves both queries, and their sequence numbers keep the replies apart.
    NetlinkSocket nl;
    if (!nl.ok()) return std::nullopt;
    if (std::optional<std::string> src = route_source(nl)) return src;
    return first_global_address(nl);
}

// ---------------------------------------------------------------------------
// Link-layer address

std::optional<std::string> first_mac() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> mac;
    // The loop condition ends the walk at the first entry that produced an address.
    for (ifaddrs* it = list; it && !mac; it = it->ifa_next) {
        // Only AF_PACKET entries carry a link-layer address. Other entries, and entries with no
        // address, are skipped.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        const unsigned char* b = ll->sll_addr;  // the first six bytes, whatever sll_halen says
        // An all-zero address is skipped, and the search goes on to the next interface.
        if (!(b[0] | b[1] | b[2] | b[3] | b[4] | b[5])) continue;
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string text;
        // Each byte becomes two uppercase hex digits separated by colons. The bytes 0x0a and 0x1b
        // start the text as "0A:1B".
        for (int i = 0; i < 6; ++i) {
            if (i) text += ':';
            text += kHex[b[i] >> 4];
            text += kHex[b[i] & 0x0F];
        }
        mac = std::move(text);
    }
    ::freeifaddrs(list);
    return mac;
}

nlohmann::json json_of_unsigned(std::uint64_t v) {
    // Values up to INT64_MAX stay integers. Larger ones become doubles and may lose low bits: 2^63
    // becomes 9.223372036854776e18.
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return static_cast<double>(v);
}

}  // namespace

std::uint64_t machine_fingerprint(const MachineInfo& info) {
    // total_memory enters the text as decimal digits, for example 16777216.
    std::string text = info.machine_name + "-" + info.machine_mac + "-" + info.cpu_brand + "-" +
                       std::to_string(info.total_memory) + "-" + info.machine_os_arch + "-" + info.machine_os;
    return sha256_prefix64(text);
}

MachineInfo collect_machine_facts() {
    MachineInfo info;
    info.total_memory = memory_total();
    info.cpu_count = processor_count();
    // The brand is read only when at least one processor line was counted.
    std::string brand = info.cpu_count > 0 ? processor_brand() : std::string();

    if (std::optional<std::string> name = host_name()) info.machine_name = std::move(*name);

    std::optional<std::string> os_release = read_text_file("/etc/os-release");
    std::optional<std::string> name = release_value(os_release, "NAME=");
    std::optional<std::string> version = release_value(os_release, "VERSION_ID=");
    // os-release wins. lsb-release is read only when a value is missing, and each missing value is
    // filled from it separately.
    if (!name || !version) {
        std::optional<std::string> lsb_release = read_text_file("/etc/lsb-release");
        if (!name) name = release_value(lsb_release, "DISTRIB_ID=");
        if (!version) version = release_value(lsb_release, "DISTRIB_RELEASE=");
    }
    if (name) info.machine_os = std::move(*name);
    if (version) info.machine_os_version = std::move(*version);

    if (std::optional<std::string> ip = local_ipv4()) info.machine_ip = std::move(*ip);
    if (std::optional<std::string> mac = first_mac()) info.machine_mac = std::move(*mac);
    // If processors were counted but no "model name" line was found, cpu_brand becomes the empty
    // string rather than its default.
    if (info.cpu_count > 0) info.cpu_brand = std::move(brand);
    // The fingerprint comes last because it hashes fields set in the steps above.
    info.machine_fingerprint = machine_fingerprint(info);
    return info;
}

py::object machine_info_dict(const MachineInfo& info) {
    py::object d = new_dict();
    set_text(d, key<"machine_name">(), info.machine_name);
    set_text(d, key<"machine_os">(), info.machine_os);
    set_text(d, key<"machine_os_version">(), info.machine_os_version);
    set_text(d, key<"machine_os_arch">(), info.machine_os_arch);
    set_text(d, key<"machine_ip">(), info.machine_ip);
    set_text(d, key<"machine_mac">(), info.machine_mac);
    set(d, key<"cpu_count">(), uinteger(info.cpu_count));
    set_text(d, key<"cpu_brand">(), info.cpu_brand);
    set(d, key<"total_memory">(), uinteger(info.total_memory));
    set(d, key<"machine_fingerprint">(), uinteger(info.machine_fingerprint));
    return d;
}

py::object collect_machine_info() { return machine_info_dict(collect_machine_facts()); }

nlohmann::json machine_info_json(const MachineInfo& info) {
    // A nlohmann::json object keeps its keys sorted by default, so the JSON key order is not the
    // dict's insertion order.
    nlohmann::json j = nlohmann::json::object();
    j["machine_name"] = info.machine_name;
    j["machine_os"] = info.machine_os;
    j["machine_os_version"] = info.machine_os_version;
    j["machine_os_arch"] = info.machine_os_arch;
    j["machine_ip"] = info.machine_ip;
    j["machine_mac"] = info.machine_mac;
    j["cpu_count"] = json_of_unsigned(info.cpu_count);
    j["cpu_brand"] = info.cpu_brand;
    j["total_memory"] = json_of_unsigned(info.total_memory);
    j["machine_fingerprint"] = json_of_unsigned(info.machine_fingerprint);
    return j;
}

}  // namespace qv
