// The job request: compresses the job payload, posts it to the job service
// and reads the job id from its reply. Plain C++ over libcurl; nothing here
// touches a Python object, so it runs with the interpreter lock released.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::jobs {

// Request headers as name/value pairs, in the caller's order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the request came to: the job id, or an error message that starts
// with one of the fixed prefixes ("Request failed: ", "HTTP error: ", ...).
struct JobOutcome {
    bool success = false;
    std::string text;
    bool interrupted = false;  // stopped because the interrupt check said so; `text` is empty
};

// What the request takes from the process environment, read in one go
// while the interpreter lock is held (Python may change the environment
// whenever it runs). Empty texts stand for unset variables.
struct RequestEnvironment {
    std::string all_proxy;    // ALL_PROXY, else all_proxy
    std::string http_proxy;   // HTTP_PROXY, else http_proxy
    std::string https_proxy;  // HTTPS_PROXY, else https_proxy
    std::string no_proxy;     // NO_PROXY, else no_proxy
    std::string cert_file;    // SSL_CERT_FILE: replaces the TLS library's default CA file
    std::string cert_dir;     // SSL_CERT_DIR: replaces its default CA directory
    bool client_ready = false;  // the HTTP library could be initialised
};

// Readies the HTTP library once per process (at import: the module's setup
// does it, so that no job is the first); whether it could be.
bool ready_http_library();

// Reads the variables above (no proxy at all when REQUEST_METHOD is set, as
// in a CGI script, where HTTP_PROXY may come from a request header) and
// whether the HTTP library is ready. Call with the lock held.
RequestEnvironment capture_request_environment();

// The payload as it is sent: the zlib format (header and Adler-32 trailer)
// at level 6, byte for byte what zlib's compress2 makes of it. It is
// compressed `piece` bytes at a time, as a large payload takes seconds:
// `interrupted` (when given) is asked between pieces (after the first, then
// once 50 ms have passed since it was last asked) and once after the last;
// when it says stop, the compression ends there.
enum class Compression { done, failed, interrupted };
constexpr std::size_t kCompressionPiece = std::size_t{256} << 10;
Compression compress_payload(std::string_view text, std::string& out, std::string& error,
                             const std::function<bool()>& interrupted, std::size_t piece = kCompressionPiece);

// Posts `payload_json`, zlib-compressed, to `submit_url` with the fixed
// headers and the caller's (`headers` is nullopt when the caller gave none),
// follows redirects, and reads the job id from the JSON reply. Blocks until
// the exchange ends; there is no time limit, but `interrupted` (when given)
// is asked while the payload is compressed (as above), right before the
// request starts, and at least every 50 ms while the exchange waits; a true
// answer ends it at once. Never throws except std::bad_alloc.
JobOutcome post_job_payload(std::string_view payload_json, std::string_view submit_url,
                            const std::optional<HeaderList>& headers, const RequestEnvironment& env,
                            const std::function<bool()>& interrupted = {});

}  // namespace qv::jobs
