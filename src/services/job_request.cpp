#include "services/job_request.hpp"

#include "services/interrupt_poll.hpp"
#include "services/job_reply.hpp"
#include "text/charset.hpp"
#include "text/http_syntax.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

namespace qv::jobs {

namespace {

constexpr int kMaxRedirects = 10;
// A reply body is held whole in memory; no job service answers with more.
constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

using http::same_name;

// ---------------------------------------------------------------------------
// Environment

std::string env_value(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Body

// compress2's own loop, with the input handed over a piece at a time: deflate
// makes the same bytes however its input is cut, as long as nothing asks it
// to flush before the end.
Compression compress_payload(std::string_view text, std::string& out, std::string& error,
                             const std::function<bool()>& interrupted, std::size_t piece) {
    z_stream stream{};
    int rc = deflateInit(&stream, 6);
    if (rc != Z_OK) {
        error = zError(rc);
        return Compression::failed;
    }
    struct End {
        z_stream& stream;
        ~End() { deflateEnd(&stream); }
    } end{stream};
    InterruptPoll poll(interrupted);
    constexpr std::size_t kMost = std::numeric_limits<uInt>::max();
    piece = std::clamp<std::size_t>(piece, 1, kMost);
    out.resize(compressBound(static_cast<uLong>(text.size())));
    std::size_t out_left = out.size();
    std::size_t in_left = text.size();
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    // deflate only reads its input; zlib's type says otherwise.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    do {
        if (stream.avail_out == 0) {
            stream.avail_out = static_cast<uInt>(std::min(out_left, kMost));
            out_left -= stream.avail_out;
        }
        if (stream.avail_in == 0) {
            if (in_left < text.size() && poll.due()) return Compression::interrupted;
            stream.avail_in = static_cast<uInt>(std::min(in_left, piece));
            in_left -= stream.avail_in;
        }
        rc = deflate(&stream, in_left ? Z_NO_FLUSH : Z_FINISH);
    } while (rc == Z_OK);
    if (rc != Z_STREAM_END) {
        error = zError(rc);
        return Compression::failed;
    }
    out.resize(stream.total_out);
    // However soon after the last question: the last piece may have taken a
    // while, and a stop here still sends nothing.
    return poll.now() ? Compression::interrupted : Compression::done;
}

namespace {

// ---------------------------------------------------------------------------
// Headers

// Control characters other than tab, and DEL, could end the header line
// early and smuggle in another header or request.
bool valid_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// A name for a message, with anything unprintable as \xNN.
std::string printable(std::string_view s) {
    std::string out;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool has_header(const HeaderList& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const auto& h) { return same_name(h.first, name); });
}

void remove_headers(HeaderList& list, std::initializer_list<std::string_view> names) {
    std::erase_if(list, [&](const auto& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return same_name(h.first, n); });
    });
}

// The request's headers: the two fixed ones replace caller entries of
// exactly their names; a caller entry that differs only in letter case
// stays beside them. Accept is added unless the caller set it. The
// caller's Content-Length is dropped: the body's own length is sent.
std::optional<std::string> build_headers(const std::optional<HeaderList>& caller, HeaderList& out) {
    out = {{"Content-Encoding", "deflate"}, {"Content-Type", "application/gzip"}};
    if (caller) {
        for (const auto& [name, value] : *caller) {
            if (name == "Content-Encoding" || name == "Content-Type") continue;  // replaced, value unseen
            if (!http::is_token(name)) return "invalid header name \"" + printable(name) + "\"";
            if (!valid_value(value)) return "invalid value for header \"" + name + "\"";
            if (same_name(name, "Content-Length")) continue;
            out.emplace_back(name, value);
        }
    }
    if (!has_header(out, "Accept")) out.emplace_back("Accept", "*/*");
    return std::nullopt;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool blank(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// A libcurl header list built in linear time: libcurl's append walks from
// the node it is given to the end, so it is given the last node.
class SlistBuilder {
public:
    void add(const std::string& line) {
        curl_slist* appended = curl_slist_append(tail_, line.c_str());
        if (!appended) throw std::bad_alloc();
        if (!tail_) head_.reset(appended);
        tail_ = tail_ ? tail_->next : appended;
    }
    Slist take() { return std::move(head_); }

private:
    Slist head_;
    curl_slist* tail_ = nullptr;
};

// The header lists of one hop: the server's, and the proxy's own.
struct HeaderLines {
    Slist server, proxy;
};

// libcurl's form of the lists: "Name: value", or "Name;" for an empty value
// ("Name:" alone would remove the header instead). The caller's
// Proxy-Authorization is meant for a proxy and never for an origin, so it
// goes to the proxy's own list on every hop: libcurl sends that list to the
// proxy of a hop that has one (in a CONNECT too), in place of the
// credentials of the proxy URL, so that the proxy gets exactly one, the one
// the caller gave for this request; a hop without a proxy sends it nowhere.
HeaderLines curl_headers(const HeaderList& list) {
    SlistBuilder server, proxy;
    for (const auto& [name, value] : list) {
        std::string line = blank(value) ? name + ";" : name + ": " + value;
        (same_name(name, "Proxy-Authorization") ? proxy : server).add(line);
    }
    // libcurl would otherwise ask for "100 Continue" before a large body.
    if (!has_header(list, "Expect")) server.add("Expect:");
    return {server.take(), proxy.take()};
}

// ---------------------------------------------------------------------------
// URLs

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

bool allowed_scheme(const std::string& scheme) { return same_name(scheme, "http") || same_name(scheme, "https"); }

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin& o) const {
        return same_name(scheme, o.scheme) && same_name(host, o.host) && port == o.port;
    }
};

Origin origin_of(CURLU* u) {
    return {url_part(u, CURLUPART_SCHEME), url_part(u, CURLUPART_HOST), url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// ---------------------------------------------------------------------------
// Trust store

bool is_file(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The TLS library's default CA file and directory (SSL_CERT_FILE and
// SSL_CERT_DIR replace them), plus the first CA bundle file and directory
// found where Linux systems keep them.
struct TrustSources {
    std::vector<std::string> files, dirs;
};

TrustSources trust_sources(const RequestEnvironment& env) {
    static const char* const kBundleFiles[] = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/ca-bundle.pem",
        "/etc/pki/tls/cacert.pem",
        "/etc/ssl/cert.pem",
    };
    static const char* const kBundleDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs", "/etc/pki/ca-trust/extracted/pem"};
    TrustSources t;
    std::string file = env.cert_file.empty() ? X509_get_default_cert_file() : env.cert_file;
    std::string dir = env.cert_dir.empty() ? X509_get_default_cert_dir() : env.cert_dir;
    t.files.push_back(file);
    t.dirs.push_back(dir);
    for (const char* f : kBundleFiles) {
        if (!is_file(f)) continue;
        if (!same_file(f, file)) t.files.emplace_back(f);
        break;
    }
    for (const char* d : kBundleDirs) {
        if (!is_dir(d)) continue;
        if (!same_file(d, dir)) t.dirs.emplace_back(d);
        break;
    }
    return t;
}

// Runs before each TLS handshake: fills the connection's store; a source
// that cannot be read adds nothing.
CURLcode load_trust(CURL*, void* ssl_ctx, void* user) {
    const auto* t = static_cast<const TrustSources*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const std::string& f : t->files) X509_STORE_load_file(store, f.c_str());
    for (const std::string& d : t->dirs) X509_STORE_load_path(store, d.c_str());
    ERR_clear_error();
    return CURLE_OK;
}

// ---------------------------------------------------------------------------
// One exchange

// The final response's head as it arrives, and its body.
struct Exchange {
    CURL* handle = nullptr;
    long status = 0;
    bool awaiting_status = true;  // the next header line starts a response
    bool status_seen = false;     // the HTTP client read a status line
    bool head_done = false;
    bool too_large = false;
    bool out_of_memory = false;  // met in a callback, where no exception may pass
    HeaderList headers;
    std::string body;

    const std::string* header(std::string_view name) const {
        for (const auto& h : headers)
            if (same_name(h.first, name)) return &h.second;
        return nullptr;
    }
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Called per header line, status lines and the blank line that ends a head
// included. The first line of each response is its status line; its code is
// the one the HTTP client read from it (which reads it as common clients do,
// extra spaces included), so no code is ever made up here. The head of an
// interim (1xx) response is dropped. At the end of the final head the
// transfer stops unless the body is wanted: only a 2xx reply's body is read.
std::size_t read_header(Exchange* ex, char* data, std::size_t n) {
    if (ex->head_done) return n;  // trailers
    if (ex->awaiting_status) {
        ex->awaiting_status = false;
        ex->status_seen = true;
        ex->headers.clear();
        ex->status = 0;
        curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &ex->status);
        return n;
    }
    std::string_view line = trim(std::string_view(data, n));
    if (line.empty()) {
        if (ex->status >= 100 && ex->status <= 199) {
            ex->awaiting_status = true;
            return n;
        }
        ex->head_done = true;
        if (!is_success(ex->status)) return 0;
        if (const std::string* length = ex->header("Content-Length")) {
            char* end = nullptr;
            unsigned long long declared = std::strtoull(length->c_str(), &end, 10);
            if (end != length->c_str() && declared > kMaxReplyBytes) {
                ex->too_large = true;
                return 0;
            }
        }
        return n;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0 && line.front() != ' ' && line.front() != '\t')
        ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    return n;
}

std::size_t read_body(Exchange* ex, char* data, std::size_t n) {
    if (ex->body.size() + n > kMaxReplyBytes) {
        ex->too_large = true;
        return 0;
    }
    ex->body.append(data, n);
    return n;
}

// libcurl's callbacks; returning 0 ends the transfer.
template <std::size_t (*Read)(Exchange*, char*, std::size_t)>
std::size_t callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        return Read(ex, data, size * count);
    } catch (const std::bad_alloc&) {
        ex->out_of_memory = true;
        return 0;
    }
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

std::string describe(CURLcode rc, const char* errbuf) { return errbuf[0] ? errbuf : curl_easy_strerror(rc); }

// One transfer of `h`, driven through `multi` so that it never waits longer
// than kInterruptInterval without asking `interrupted`, which it asks first
// of all, before a byte goes out. Gives libcurl's result, or nullopt when
// `interrupted` answered true (the transfer is then abandoned).
std::optional<CURLcode> perform(CURLM* multi, CURL* h, const std::function<bool()>& interrupted) {
    if (curl_multi_add_handle(multi, h) != CURLM_OK) throw std::bad_alloc();
    struct Remove {
        CURLM* multi;
        CURL* h;
        ~Remove() { curl_multi_remove_handle(multi, h); }
    } remove{multi, h};
    // Asked only now and then: it takes the interpreter lock, which a busy
    // transfer should not contend for on every packet.
    InterruptPoll poll(interrupted);
    for (;;) {
        if (poll.due()) return std::nullopt;
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
        if (mc != CURLM_OK) return CURLE_FAILED_INIT;
        if (running == 0) break;
        mc = curl_multi_poll(multi, nullptr, 0, poll.wait_ms(), nullptr);
        if (mc == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
        if (mc != CURLM_OK) return CURLE_FAILED_INIT;
    }
    CURLcode rc = CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    return rc;
}

bool request_sent(CURL* h) {
    long size = 0;
    return curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &size) == CURLE_OK && size > 0;
}

// What ended an exchange before its reply's head was complete, said as what
// happened: libcurl's own texts say "No error" for a connection closed in
// the middle of the head and "Out of memory" for a header over its limits.
JobOutcome unfinished_head(CURLcode rc, const Exchange& ex, CURL* h, const char* errbuf) {
    constexpr std::string_view kRequestFailed = "Request failed: ";
    const bool sent = request_sent(h);
    if (sent && !ex.status_seen && (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_WEIRD_SERVER_REPLY))
        return job_failure("Failed to read response: ",
                           "the reply's status line could not be read (" + describe(rc, errbuf) + ")");
    if (rc == CURLE_OUT_OF_MEMORY) {
        if (sent)
            return job_failure(kRequestFailed, "a reply header line is larger than the HTTP client accepts (" +
                                                   std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB)");
        return job_failure(kRequestFailed, "the request headers are larger than the HTTP client accepts");
    }
    if (rc == CURLE_OK || (ex.status_seen && rc == CURLE_GOT_NOTHING))
        return job_failure(kRequestFailed, "the connection closed before the reply headers ended");
    return job_failure(kRequestFailed, describe(rc, errbuf));
}

}  // namespace

bool ready_http_library() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

RequestEnvironment capture_request_environment() {
    RequestEnvironment env;
    env.client_ready = ready_http_library();
    const char* cgi = std::getenv("REQUEST_METHOD");
    if (!cgi) {
        env.all_proxy = env_value("ALL_PROXY", "all_proxy");
        env.http_proxy = env_value("HTTP_PROXY", "http_proxy");
        env.https_proxy = env_value("HTTPS_PROXY", "https_proxy");
        env.no_proxy = env_value("NO_PROXY", "no_proxy");
    }
    if (const char* f = std::getenv("SSL_CERT_FILE")) env.cert_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR")) env.cert_dir = d;
    return env;
}

namespace {

JobOutcome exchange(std::string_view payload_json, std::string_view submit_url,
                    const std::optional<HeaderList>& headers, const RequestEnvironment& env,
                    const std::function<bool()>& interrupted) {
    constexpr std::string_view kRequestFailed = "Request failed: ";

    std::string body;
    std::string error;
    switch (compress_payload(payload_json, body, error, interrupted)) {
        case Compression::done: break;
        case Compression::failed: return job_failure("Compression failed: ", error);
        case Compression::interrupted: return {false, {}, true};
    }

    Url url(curl_url());
    if (!url) throw std::bad_alloc();
    std::string url_text(submit_url);
    if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, url_text.c_str(), CURLU_NON_SUPPORT_SCHEME))
        return job_failure(kRequestFailed, std::string("invalid URL: ") + curl_url_strerror(uc));
    std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!allowed_scheme(scheme)) return job_failure(kRequestFailed, "URL scheme is not allowed: " + scheme);

    HeaderList request_headers;
    if (auto bad = build_headers(headers, request_headers)) return job_failure(kRequestFailed, *bad);

    if (!env.client_ready) return job_failure(kRequestFailed, "the HTTP library could not be initialised");
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    Multi multi(curl_multi_init());
    if (!handle || !multi) return job_failure(kRequestFailed, "the HTTP client could not be set up");
    CURL* h = handle.get();
    char errbuf[CURL_ERROR_SIZE];
    TrustSources trust = trust_sources(env);

    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, by the rules of this request
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The caller's headers go to the server only; the proxy gets its own list.
    curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    // No time limit: libcurl's only default one is on connecting.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, LONG_MAX);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, load_trust);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, callback<read_header>);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, callback<read_body>);

    bool post = true;
    for (int redirects = 0;;) {
        Exchange ex;
        ex.handle = h;
        errbuf[0] = '\0';
        std::string current = url_part(url.get(), CURLUPART_URL);
        const bool secure = same_name(url_part(url.get(), CURLUPART_SCHEME), "https");
        const std::string& scheme_proxy = secure ? env.https_proxy : env.http_proxy;
        const std::string& proxy = scheme_proxy.empty() ? env.all_proxy : scheme_proxy;
        HeaderLines lines = curl_headers(request_headers);
        // Set on every hop, even when empty, so that libcurl never reads
        // the environment by its own rules.
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, env.no_proxy.c_str());
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.server.get());
        curl_easy_setopt(h, CURLOPT_PROXYHEADER, lines.proxy.get());
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
        if (post) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }

        std::optional<CURLcode> done = perform(multi.get(), h, interrupted);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(h, CURLOPT_PROXYHEADER, nullptr);
        if (!done) return {false, {}, true};
        const CURLcode rc = *done;
        if (ex.out_of_memory) throw std::bad_alloc();

        if (ex.too_large)
            return job_failure("Failed to read response: ",
                               "the reply body is larger than " + std::to_string(kMaxReplyBytes >> 20) + " MiB");
        if (!ex.head_done) return unfinished_head(rc, ex, h, errbuf);

        const long status = ex.status;
        const std::string* location = ex.header("Location");
        if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && location) {
            Url next(curl_url_dup(url.get()));
            if (!next) throw std::bad_alloc();
            if (curl_url_set(next.get(), CURLUPART_URL, location->c_str(),
                             CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK) {
                if (++redirects > kMaxRedirects)
                    return job_failure(kRequestFailed,
                                       "too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
                std::string next_scheme = url_part(next.get(), CURLUPART_SCHEME);
                if (!allowed_scheme(next_scheme))
                    return job_failure(kRequestFailed,
                                       "redirect to a URL whose scheme is not allowed: " + next_scheme);
                // What was to travel encrypted (the payload, the caller's
                // headers) is never sent on in clear text.
                if (secure && !same_name(next_scheme, "https"))
                    return job_failure(kRequestFailed, "refused a redirect from https to " + next_scheme);
                if (status <= 303) {
                    // The payload is not carried to the new location.
                    post = false;
                    remove_headers(request_headers,
                                   {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"});
                }
                // Credentials stay with the origin they were meant for, and
                // a Host set for it would misdirect the request elsewhere.
                // Proxy-Authorization stays: it only ever goes to the proxy.
                if (!(origin_of(next.get()) == origin_of(url.get())))
                    remove_headers(request_headers, {"Authorization", "Cookie", "Host"});
                url = std::move(next);
                continue;
            }
            // A Location that is no URL leaves the redirect as the reply.
        }
        if (!is_success(status)) return job_failure("HTTP error: ", status_text(status));
        if (rc != CURLE_OK) return job_failure("Failed to read response: ", describe(rc, errbuf));
        const std::string* content_type = ex.header("Content-Type");
        return job_outcome_from_reply(content_type ? std::optional<std::string>(*content_type) : std::nullopt,
                                      ex.body);
    }
}

}  // namespace

JobOutcome post_job_payload(std::string_view payload_json, std::string_view submit_url,
                            const std::optional<HeaderList>& headers, const RequestEnvironment& env,
                            const std::function<bool()>& interrupted) {
    JobOutcome outcome = exchange(payload_json, submit_url, headers, env, interrupted);
    // Messages quote what the client, the parser or the reply held, which
    // need not be well-formed UTF-8.
    if (!outcome.success) outcome.text = charset::utf8_repaired(outcome.text);
    return outcome;
}

}  // namespace qv::jobs
