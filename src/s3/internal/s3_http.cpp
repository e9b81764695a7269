/*
 * Signs S3 requests and runs them over libcurl, offering three entry points through one function
 * table. Each takes the bucket's easy handle from easy_of, lets prepare sign the request and set
 * the common options, then adds its own method and body options. The two sending calls block in
 * curl_easy_perform and let finish turn curl's result into a response or an error. The opening
 * call gives the handle to a CurlBodyReader, which drives it through a multi handle as the caller
 * reads. Curl's callbacks write into an Exchange, which must outlive the transfer. As the handle
 * is shared per bucket, an open reader has to be finished with before the same bucket starts
 * another request.
 */
#include "s3/internal/s3_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/clock.h"

namespace vashel::s3 {

namespace {

// Paired with a floor of 1 byte per second in prepare: a transfer that stays below it for this
// long is ended by curl.
constexpr long kInactivitySeconds = 30;
// Larger than curl's 64 KiB default: fewer read calls and socket writes on big bodies.
constexpr long kUploadBufferSize = 512 * 1024;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

// Initialises libcurl's process-wide state once, even when first requests on several buckets start
// in different threads.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string trim_ascii(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n'))
        ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' ||
                     text[e - 1] == '\n'))
        --e;
    return std::string(text.substr(b, e - b));
}

// What one exchange needs to stay alive while curl runs it.
struct Exchange {
    // Curl keeps only a pointer to this list, so it has to live as long as the transfer.
    SlistPtr headers;
    // Curl writes its detailed message here; an empty first byte tells curl_error to fall back to
    // the generic text.
    char error[CURL_ERROR_SIZE] = {};
    S3Response response;
    bool headers_done = false;

    // For a streamed upload.
    const S3BodySource* source = nullptr;
    std::string source_error;

    // For an answer collected in memory: its bound, and the refusal once it was passed.
    uint64_t body_limit = 0;
    std::string limit_error;

    // True (with the refusal noted) when `size` passes the bound.
    bool over_limit(uint64_t size) {
        // A bound of 0 means unbounded, and a size equal to the bound still passes. The message
        // names 16 MiB outright, so it has to change together with kMaxAnswerBytes.
        if (body_limit == 0 || size <= body_limit) return false;
        limit_error = "S3 answer too large: more than 16 MiB";
        return true;
    }
};

std::optional<uint64_t> parse_length(std::string_view text) {
    // Nineteen digits stay below 2^64, so the loop can't overflow. A length refused here isn't an
    // error: on_body still counts the bytes that arrive.
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after 100 Continue, say) starts over.
        ex->response.headers.clear();
        ex->headers_done = false;
        return n;
    }
    // The blank line closes the header block; CurlBodyReader::start waits for this flag.
    if (line == "\r\n" || line == "\n") {
        ex->headers_done = true;
        return n;
    }
    const size_t colon = line.find(':');
    // Splitting at the first colon keeps later ones in the value: "Last-Modified: Wed, 01 May 2024
    // 10:20:30 GMT" keeps its whole time. Names are stored in lower case, so lookups have to use
    // lower case too.
    if (colon != std::string_view::npos) {
        std::string name = lower_ascii(trim_ascii(line.substr(0, colon)));
        std::string value = trim_ascii(line.substr(colon + 1));
        // A body announced larger than the bound is refused before any of it is read.
        if (name == "content-length") {
            // Returning a count other than n makes curl abort the transfer; finish then reports
            // limit_error instead of curl's general write error.
            if (auto length = parse_length(value); length && ex->over_limit(*length)) return 0;
        }
        ex->response.headers[std::move(name)] = std::move(value);
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    // Checked before appending, so the collected body never grows past the bound, even when no
    // length was announced.
    if (ex->over_limit(ex->response.body.size() + n)) return 0;
    ex->response.body.append(data, n);
    return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    // An exception must not unwind through curl's C frames, so it is turned into an abort with its
    // text kept for finish.
    try {
        auto got = (*ex->source)(buffer, size * count);
        if (!got.has_value()) {
            ex->source_error = std::move(got).error();
            return CURL_READFUNC_ABORT;
        }
        // A count of 0 tells curl that the upload data has ended.
        return got.value();
    } catch (const std::exception& e) {
        ex->source_error = e.what();
        return CURL_READFUNC_ABORT;
    } catch (...) {
        ex->source_error = "unknown failure";
        return CURL_READFUNC_ABORT;
    }
}

std::string curl_error(CURLcode code, const Exchange& ex) {
    if (ex.error[0] != '\0') return ex.error;
    return curl_easy_strerror(code);
}

CURL* easy_of(S3Bucket& bucket) {
    global_init();
    auto& conn = bucket.connection();
    if (!conn.easy) conn.easy.reset(curl_easy_init());
    // The reset drops the last request's options, including pointers to an Exchange that may be
    // gone, but keeps live connections for reuse.
    if (conn.easy) curl_easy_reset(conn.easy.get());
    return conn.easy.get();
}

// Signs the request and sets everything on the easy handle but the method and the body.
Status prepare(S3Bucket& bucket, CURL* easy, const Request& request,
               const std::string& payload_hash, Exchange& ex) {
    const std::string host = bucket.request_host();
    // The same path goes into the URL and the signed input; if they differed, the server would
    // compute another signature.
    const std::string path = bucket.request_path(request.key);
    const std::string query = canonical_query(request.query);
    std::string url = bucket.region().scheme + "://" + host + path;
    if (!query.empty()) url += "?" + query;

    SigV4Input in;
    in.method = request.method;
    in.canonical_uri = path;
    in.query = request.query;
    in.amz_date = amz_date_of(now_unix_ms() / 1000);
    in.payload_hash = payload_hash;
    in.region = bucket.region().signing_region;
    in.access_key = bucket.credentials().access_key;
    in.secret_key = bucket.credentials().secret_key;
    in.headers = {
        {"host", host}, {"x-amz-date", in.amz_date}, {"x-amz-content-sha256", payload_hash}};
    for (const auto& h : request.headers)
        in.headers.push_back(h);
    // Signing comes after the request's own headers were added, so they are covered by the
    // signature as well.
    const SigV4Output signed_request = sigv4_sign(in);

    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list intact, so `list`
        // still holds what must be freed.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    };
    bool ok = true;
    for (const auto& [name, value] : in.headers)
        ok = ok && add(name + ": " + value);
    ok = ok && add("Authorization: " + signed_request.authorization);
    // A header name with nothing after the colon removes curl's own header: here the "Expect:
    // 100-continue" it may add to uploads, below the default Content-Type of a POST body. The type
    // check compares exactly, so callers give "content-type" in lower case.
    ok = ok && add("Expect:");
    bool has_type = false;
    for (const auto& h : request.headers)
        has_type = has_type || h.first == "content-type";
    if (!has_type) ok = ok && add("Content-Type:");
    // Ownership passes to the exchange before the check, so a partly built list is freed too.
    ex.headers.reset(list);
    if (!ok) return unexpected("out of memory");

    // Curl copies the URL string, so the local may go; the header list, error buffer and callback
    // pointers aren't copied and live in `ex`.
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, ex.headers.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex.error);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back to the caller as a plain response, because the signature covers this
    // host and path and wouldn't fit another target.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    const long ms = static_cast<long>(bucket.timeout().count());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms);
    // The connect limit applies either way. A total limit would cut off a large but steadily
    // moving object, so body transfers are stopped only for being too slow.
    if (request.limit == Limit::WholeRequest) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
    } else {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kInactivitySeconds);
    }
    return ok_status();
}

// GET, HEAD and DELETE don't send `body`, although curl_send hashes it for the signature, so it
// has to be empty for them.
void set_memory_body(CURL* easy, const std::string& method, std::string_view body) {
    if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "DELETE") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        // The explicit size lets bodies contain zero bytes. Curl doesn't copy the data, so `body`
        // must stay valid until the transfer ends.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
}

Expected<S3Response> finish(CURL* easy, CURLcode code, Exchange& ex) {
    if (code != CURLE_OK) {
        // A callback's own reason comes first, since curl only knows that the callback aborted. An
        // HTTP error isn't a failure here: a 404 returns a response with status 404.
        if (!ex.source_error.empty()) return unexpected(ex.source_error);
        if (!ex.limit_error.empty()) return unexpected(ex.limit_error);
        return unexpected(curl_error(code, ex));
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &ex.response.status);
    return std::move(ex.response);
}

// Turns curl's pushed body into pulled reads, holding one piece at a time. While a piece is
// unread, on_piece pauses the transfer, so memory stays bounded however large the object is. The
// easy handle is borrowed from the bucket, which has to outlive the reader.
class CurlBodyReader final : public S3BodyReader {
  public:
    CurlBodyReader(CURL* easy, std::unique_ptr<Exchange> ex) : m_easy(easy), m_ex(std::move(ex)) {}
    ~CurlBodyReader() override {
        // The easy handle outlives this reader, so it is detached before the multi handle is
        // cleaned up.
        if (m_multi) curl_multi_remove_handle(m_multi.get(), m_easy);
    }

    Status start() {
        m_multi.reset(curl_multi_init());
        if (!m_multi) return unexpected("out of memory");
        // Replaces the on_body callback that prepare installed, so this has to come after prepare.
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, on_piece);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
        curl_multi_add_handle(m_multi.get(), m_easy);
        // Body bytes may arrive in the same round as the last header; they wait in m_pending for
        // the first read.
        while (!m_ex->headers_done && !m_done)
            VASHEL_TRY(drive());
        if (m_done && m_result != CURLE_OK) return unexpected(curl_error(m_result, *m_ex));
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &m_ex->response.status);
        return ok_status();
    }

    long status() const override { return m_ex->response.status; }
    std::optional<std::string> header(const std::string& lower_name) const override {
        return m_ex->response.header(lower_name);
    }

    Expected<size_t> read(char* buffer, size_t size) override {
        if (size == 0) return size_t{0};
        while (true) {
            // Buffered bytes go out before m_done is looked at, so data received ahead of the end
            // or a failure isn't lost. With a piece of 16384 bytes and a buffer of 10000, two
            // reads return 10000 and 6384.
            if (m_offset < m_pending.size()) {
                const size_t n = std::min(size, m_pending.size() - m_offset);
                std::memcpy(buffer, m_pending.data() + m_offset, n);
                m_offset += n;
                if (m_offset == m_pending.size()) {
                    m_pending.clear();
                    m_offset = 0;
                    if (m_paused) {
                        // Curl may call on_piece from inside curl_easy_pause, so the buffer is
                        // emptied and the flag cleared first; otherwise the new piece would be
                        // refused or its pause forgotten.
                        m_paused = false;
                        curl_easy_pause(m_easy, CURLPAUSE_CONT);
                    }
                }
                return n;
            }
            if (m_done) {
                if (m_result != CURLE_OK) return unexpected(curl_error(m_result, *m_ex));
                return size_t{0};
            }
            VASHEL_TRY(drive());
        }
    }

  private:
    static size_t on_piece(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<CurlBodyReader*>(user);
        const size_t n = size * count;
        if (self->m_offset < self->m_pending.size()) {
            self->m_paused = true;
            // Curl keeps a refused piece and delivers it again after the transfer is resumed.
            return CURL_WRITEFUNC_PAUSE;
        }
        self->m_pending.assign(data, n);
        self->m_offset = 0;
        return n;
    }

    Status drive() {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m_multi.get(), &running);
        if (mc != CURLM_OK) return unexpected(curl_multi_strerror(mc));
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                m_done = true;
                m_result = msg->data.result;
            }
        }
        // Waits only when there is nothing to hand out. The wait ends after at most a second, and
        // running out of time isn't an error: callers loop until their condition holds.
        if (m_done || m_offset < m_pending.size()) return ok_status();
        mc = curl_multi_poll(m_multi.get(), nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) return unexpected(curl_multi_strerror(mc));
        return ok_status();
    }

    CURL* m_easy;
    std::unique_ptr<Exchange> m_ex;
    MultiPtr m_multi;
    std::string m_pending;
    size_t m_offset = 0;
    bool m_paused = false;
    bool m_done = false;
    CURLcode m_result = CURLE_OK;
};

Expected<S3Response> curl_send(S3Bucket& bucket, const Request& request, std::string_view body) {
    CURL* easy = easy_of(bucket);
    if (easy == nullptr) return unexpected("failed to initialise the HTTP client");
    Exchange ex;
    // A HEAD answer announces the object's length without a body.
    if (request.method != "HEAD") ex.body_limit = kMaxAnswerBytes;
    VASHEL_TRY(prepare(bucket, easy, request, sha256_hex(body), ex));
    set_memory_body(easy, request.method, body);
    const CURLcode code = curl_easy_perform(easy);
    return finish(easy, code, ex);
}

Expected<S3Response> curl_send_stream(S3Bucket& bucket, const Request& request, uint64_t length,
                                      std::optional<std::string> payload_sha256,
                                      const S3BodySource& source) {
    // Without a hash the signature doesn't cover the body, which leaves TLS as its only protection
    // against change on the way.
    if (!payload_sha256 && bucket.region().scheme != "https") {
        return unexpected("an unsigned payload needs https");
    }
    CURL* easy = easy_of(bucket);
    if (easy == nullptr) return unexpected("failed to initialise the HTTP client");
    Exchange ex;
    ex.body_limit = kMaxAnswerBytes;
    ex.source = &source;
    VASHEL_TRY(prepare(bucket, easy, request, payload_sha256.value_or("UNSIGNED-PAYLOAD"), ex));
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    // CURLOPT_UPLOAD already implies PUT; another method replaces just the verb and keeps the
    // upload.
    if (request.method != "PUT")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &ex);
    const CURLcode code = curl_easy_perform(easy);
    return finish(easy, code, ex);
}

Expected<std::unique_ptr<S3BodyReader>> curl_open_stream(S3Bucket& bucket, const Request& request) {
    CURL* easy = easy_of(bucket);
    if (easy == nullptr) return unexpected("failed to initialise the HTTP client");
    auto ex = std::make_unique<Exchange>();
    // body_limit stays 0, so an object of any size can be streamed. The request's method must be
    // "GET", as it is signed as given while curl sends a GET.
    VASHEL_TRY(prepare(bucket, easy, request, sha256_hex(""), *ex));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    auto reader = std::make_unique<CurlBodyReader>(easy, std::move(ex));
    VASHEL_TRY(reader->start());
    return std::unique_ptr<S3BodyReader>(std::move(reader));
}

}  // namespace

}  // namespace vashel::s3

extern "C" const vashel::s3::HttpClient* vashel_s3_http_client() {
    using namespace vashel::s3;
    // Carries curl_easy_cleanup so that code outside this library can free a handle without
    // linking libcurl itself.
    static constexpr HttpClient client{curl_send, curl_send_stream, curl_open_stream,
                                       curl_easy_cleanup};
    return &client;
}
