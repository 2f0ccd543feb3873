// The qzsd server: serves the files below one root folder to qzdd clients
// over the frames of libqzsd/qzsd_proto.h.
//
// One `srv_session` per connection, each on its own thread; sessions share
// only the read-only `srv_conf`, and through it the log, the stop word and
// the login guard (each safe for concurrent use). Every request is
// untrusted: the frame, every attribute and every path is checked before
// use, and a path is opened with openat2(RESOLVE_BENEATH) below the root's
// descriptor, so no name ("..", absolute, a symbolic link) reaches outside
// the root.
//
// What one client may cost the server is bounded: before login a message
// may hold no more than a login needs and the connection must log in
// within the login deadline; after login a message buffer grows only as
// its bytes arrive, and the open handles and the fill buffer of a session
// are capped. Wrong logins are answered later and later (per connection
// and per client address) and end the connection after a few.
//
// A session ends when the client says goodbye, closes the connection, sends
// a frame that is not one of ours, stops in the middle of a frame longer
// than the read time limit, misses the login deadline, or fails its logins;
// the server's stop word ends it between frames and cuts its long waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libpack/zcomp.h"
#include "libpal/os/stop_event.h"
#include "libqzsd/qzsd_proto.h"

struct net_conn;

// Largest request the server takes after login: the attribute length
// limit. A longer announcement drops the client before anything is
// allocated.
inline constexpr uint32_t SRV_MAX_REQUEST = QZSD_ATTR_MAX;
// Largest request before login: a login's user name, password digest or
// login key with their attribute heads fit many times over.
inline constexpr uint32_t SRV_MAX_LOGIN_REQUEST = 4096;
// Largest read a client may ask for in one request, and the largest plain
// length a write may announce (its data decompress into a buffer of that
// length).
inline constexpr int32_t SRV_MAX_READ = 8 << 20;
inline constexpr int32_t SRV_MAX_WRITE = 8 << 20;
// The fill buffer of a session's server-side fill writes: allocated at the
// first fill write, one per session whatever its handles ask for.
inline constexpr size_t SRV_FILL_BUF = 4 << 20;
// Hash and count jobs: the longest block a client may name (the engines
// queue a few blocks) and the engines a session may hold at once.
inline constexpr int64_t SRV_MAX_JOB_BLOCK = 64 << 20;
inline constexpr int SRV_MAX_JOBS = 4;
// Wrong logins a connection may make before it is closed.
inline constexpr int SRV_MAX_LOGIN_FAILURES = 3;
// The longest wait before a wrong login is answered.
inline constexpr int SRV_MAX_LOGIN_DELAY_MS = 30000;

struct srv_log {
    std::mutex mu;
    FILE* out = stderr;  // GUARDED_BY(mu)
    int level = 1;       // 0 error, 1 info, 2 debug
    // One line; control characters of the formatted text (names a client
    // sent) are escaped, so that no field can start a line of its own.
    void print(int lvl, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
};

// The server's stop word. Set by the accept loop once it has seen SIGTERM
// or SIGINT; read by every session, whose waits end as soon as it is set:
// a timed wait here (wait_for) through the condition variable, a
// connection's waits through the descriptor (fd(), for net_abort_ops, with
// flag() as the word the transfers look at).
class srv_stop {
public:
    void request();
    [[nodiscard]] bool requested() const { return flag_.load(); }
    [[nodiscard]] const std::atomic<bool>& flag() const { return flag_; }
    // Readable once the stop is requested; -1 when the system gave no
    // eventfd (connections then look at the flag every few hundred ms).
    [[nodiscard]] int fd() const { return event_.fd(); }
    // Waits ms milliseconds or until the stop; true when stopped.
    bool wait_for(int ms) const;

private:
    std::atomic<bool> flag_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;  // notified by request()
    os_stop_event event_;                 // made readable by request(), after the flag
};

// Wrong logins per client address, shared by the sessions: they lengthen
// the wait before a wrong login is answered, across connections, and keep
// the log to one line per burst of failures from an address. Safe for
// concurrent use.
class srv_login_guard {
public:
    struct verdict {
        int failures = 0;    // recent failures from the address, this one included
        bool log = false;    // this failure starts a log line
        int unlogged = 0;    // failures since the last line that had none
    };
    // Records a failure from addr now; the count starts again after an
    // hour without one.
    verdict failed(const std::string& addr);

    // An address's count is forgotten after this long without a failure;
    // its next log line comes after this long at the earliest.
    static constexpr std::chrono::minutes kForget{60};
    static constexpr std::chrono::seconds kLogEvery{60};
    // Addresses kept at most; the stalest goes first.
    static constexpr size_t kMaxAddrs = 4096;

private:
    struct entry {
        int failures = 0;
        int unlogged = 0;
        std::chrono::steady_clock::time_point last, logged;
    };
    std::mutex mu_;
    std::map<std::string, entry, std::less<>> addrs_;  // GUARDED_BY(mu_)
};

struct srv_conf {
    int root_fd = -1;       // O_PATH descriptor of the served folder
    std::string root;
    bool need_login = false;
    // Transfer packings a client may agree on, by compressor name; empty:
    // every compressor of libpack. "none" is always taken.
    std::vector<std::string> packs;
    std::map<std::string, std::string, std::less<>> users;  // user -> password
    std::string version = "1.7.7.0";
    int read_timeout_ms = 15000;
    // A connection that has not logged in this long after its session
    // started is closed.
    int login_timeout_ms = 10000;
    // The first wrong login is answered after this, each further one after
    // twice the wait before it (SRV_MAX_LOGIN_DELAY_MS at most).
    int login_delay_ms = 500;
    // Files a session may hold open at once.
    int max_handles = 64;
    srv_log* log = nullptr;
    srv_stop* stop = nullptr;            // null: never stopped
    srv_login_guard* guard = nullptr;    // null: failures count per connection only
};

// One parsed request: the command and the root's children.
struct srv_request {
    uint8_t cmd = 0;
    std::span<const uint8_t> body;  // the root's value
};

// Checks a frame head: magic and root header, the root no longer than
// max_len. The body length to read (padded root length - 4), or -1 with
// the reason in *why.
[[nodiscard]] int64_t srv_check_head(const uint8_t head[QZSD_HEAD_SIZE], const char** why,
                                     uint32_t max_len = SRV_MAX_REQUEST);

// Answers the first request of a client the server has no room for with
// the error code and message (reading that request first, within the
// connection's read time limit, so the client finds the answer where it
// waits for its reply). The caller closes the connection.
void srv_refuse(net_conn* conn, int32_t code, std::string_view msg);

class srv_session {
public:
    srv_session(const srv_conf& conf, std::string peer);
    srv_session(const srv_session&) = delete;
    srv_session& operator=(const srv_session&) = delete;
    ~srv_session();

    // Serves one connection until it ends.
    void run(net_conn* conn);

    // Handles one request and builds the reply in reply(). False when no
    // reply is due (exit). After the reply the connection ends when
    // end_reason() says why.
    bool handle(const srv_request& req);
    [[nodiscard]] std::span<const uint8_t> reply() const { return out_.data(); }
    // The reply as a frame answering command cmd (built in place).
    [[nodiscard]] std::span<const uint8_t> reply_frame(uint8_t cmd) { return out_.frame(cmd, proto()); }
    [[nodiscard]] uint8_t proto() const;
    // Whether the session may use every command (logged in, or no login
    // needed), and why it must end (null while it may go on).
    [[nodiscard]] bool authenticated() const { return logged_in_ || !conf_.need_login; }
    [[nodiscard]] const char* end_reason() const { return end_why_; }

    uint64_t bytes_in = 0;   // file bytes received from the client
    uint64_t bytes_out = 0;  // file bytes sent to the client
    uint64_t wire_in = 0;    // "data" bytes of writes as they came (compressed by the agreed pack)
    uint64_t wire_out = 0;   // "data" bytes of read replies as they went
    std::atomic<uint64_t> bytes_local{0};  // bytes the server read or wrote for jobs run on its side
                                           // (pool threads of the engines add to it)

private:
    // Jobs run here on the client's behalf keep their state per handle
    // between the set-up request and the calculation requests.
    struct job_state;
    struct open_file {
        int fd = -1;
        int64_t pos = 0;
        std::shared_ptr<job_state> jobs;
    };
    // The request buffer: grows as a request's bytes arrive, never ahead of
    // them, and keeps its room for the next request.
    struct body_buf {
        std::unique_ptr<uint8_t[]> data;
        size_t cap = 0;
    };

    void answer(int32_t err, std::string_view msg);
    void fail_errno(int saved_errno, std::string_view what);
    open_file* file_of(const uint8_t* fd_attr);
    int open_beneath(std::string_view path, int oflag);
    bool stopping() const { return conf_.stop != nullptr && conf_.stop->requested(); }
    void login_failed(std::string_view user);
    int64_t read_body(net_conn* conn, size_t len);

    void cmd_login(const uint8_t** s);
    void cmd_login_challenge(const uint8_t** s);
    void cmd_login_answer(const uint8_t** s);
    void cmd_info();
    void cmd_open(const uint8_t** s);
    void cmd_close(const uint8_t** s);
    void cmd_read(const uint8_t** s, bool positioned);
    void cmd_write(const uint8_t** s, bool positioned);
    void cmd_seek(const uint8_t** s);
    void cmd_set_size(const uint8_t** s);
    void cmd_get_info(const uint8_t** s);
    void cmd_fsync(const uint8_t** s);
    void cmd_fstat(const uint8_t** s, bool long_form);
    void cmd_set_times(const uint8_t** s, bool with_ns);
    void cmd_fd_range(const uint8_t** s);
    void cmd_ioctl(const uint8_t** s);
    void cmd_ioctl2(const uint8_t** s);
    void cmd_pwritex(const uint8_t** s);
    bool fill_write(open_file* f, job_state& j, int32_t fill, int64_t off, uint64_t len, uint64_t* done);

    // The jobs of QZSD_CMD_IOCTL2, one function per control code. Each
    // answers its failures itself and returns nothing then; otherwise the
    // result for the reply's "data".
    struct job_call {
        open_file* f;
        job_state& j;
        int64_t id;             // the request's handle
        int32_t code;
        std::string_view arg;   // the argument as sent
        std::string_view text;  // the argument without its final zero byte
        size_t olen;            // the client's result area
    };
    using job_result = std::optional<std::vector<uint8_t>>;
    void ioctl2_job(open_file* f, int64_t id, int32_t code, std::string_view arg, size_t olen);
    job_result job_init(const job_call& c);
    job_result job_cal(const job_call& c);
    job_result job_digest(const job_call& c);
    job_result job_blocks(const job_call& c);
    job_result job_fill_init(const job_call& c);
    job_result job_fill(const job_call& c);
    job_result job_chain(const job_call& c);
    static int64_t job_read(void* user, void* buf, size_t len, int64_t off);
    void job_failed(const job_state& j, const char* what);
    void bad_job_args(int32_t code);
    void bad_job_range(int32_t code, int64_t off, uint32_t len);
    bool job_range(const job_call& c, int64_t* off, uint32_t* len);
    int jobs_held() const;

    const srv_conf& conf_;
    std::string peer_;
    std::string peer_addr_;  // peer_ without its port: the login guard's key
    bool logged_in_ = false;
    int login_failures_ = 0;
    std::chrono::steady_clock::time_point login_deadline_{};  // set by run(); none for handle() alone
    const char* end_why_ = nullptr;
    std::string user_;
    std::string challenge_;
    std::map<int64_t, open_file> files_;
    int64_t next_fd_ = 1;
    msgbuf out_;
    std::vector<uint8_t> io_;  // transfer buffer
    body_buf body_;
    std::vector<uint8_t> fill_buf_;  // fill writes; empty until the first
    int32_t fill_held_ = -1;         // the byte fill_buf_ holds; -1 none or random
    zcomp pack_;                     // the transfer compressor the client agreed on ("none" until then)
};
