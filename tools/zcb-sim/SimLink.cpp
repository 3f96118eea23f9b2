// The simulated coprocessor's side of the link: see SimLink.hpp.
#include "SimLink.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/OwnedFd.hpp"
#include "runtime/Worker.hpp"
#include "zcb/ZcbAdapter.hpp"

namespace zcbsim {

// ---- the in-process port ----

// Two byte queues between the gateway's serial adapter and the simulator. The adapter
// reaches the one registered port through a link table of plain functions; an eventfd
// is readable while bytes wait for the gateway, so the gateway's reader can also block
// on it on the real clock.
class InProcessPort
{
public:
    // The eventfd is non-blocking, so the drains in Open and Read never wait. Its counter is
    // non-zero while bytes wait for the gateway.
    InProcessPort(std::string name, std::function<void()> on_gateway_write)
        : name_(std::move(name))
        , on_gateway_write_(std::move(on_gateway_write))
        , event_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
    }

    static const ZcbLinkOps kOps;

    // Makes this port the one the adapter's link reaches.
    static void Register(InProcessPort *port)
    {
        // Only one port can be registered at a time, and a later registration replaces the earlier
        // one.
        std::lock_guard<std::mutex> lock(registry_mutex_);
        registered_ = port;
    }
    static void Unregister(InProcessPort *port)
    {
        std::lock_guard<std::mutex> lock(registry_mutex_);
        // Only clears the slot if this port still holds it, so closing an older port does not
        // unhook a newer one.
        if (registered_ == port)
            registered_ = nullptr;
    }

    bool HasInput() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !to_sim_.empty();
    }

    std::string TakeInput()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Hands over everything the gateway wrote so far and leaves the queue empty.
        return std::exchange(to_sim_, {});
    }

    void SendToGateway(std::string_view text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        to_gateway_.append(text);
        // Adding 1 to the eventfd makes it readable. It stays readable until Read empties the
        // queue and drains it.
        if (!to_gateway_.empty())
        {
            uint64_t one = 1;
            (void)!write(event_.get(), &one, sizeof one);
        }
    }

private:
    // Runs fn with the registered port, under the registry lock, or returns `absent`.
    template <typename Fn> static auto WithPort(Fn &&fn, decltype(fn(std::declval<InProcessPort &>())) absent)
    {
        std::lock_guard<std::mutex> lock(registry_mutex_);
        // The registry lock is held for the whole call, so the port cannot be unregistered while
        // fn runs. Locks are always taken registry first, then port.
        return registered_ != nullptr ? fn(*registered_) : absent;
    }

    static int Open(const char *path)
    {
        int handle = WithPort(
            [path](InProcessPort &port) {
                // Only the exact registered name opens. Any other path, like having no port at
                // all, gives -101.
                if (port.name_ != path)
                    return -101;
                std::lock_guard<std::mutex> lock(port.mutex_);
                // Drains the eventfd together with the queue, so a poller does not wake for
                // discarded bytes.
                port.to_gateway_.clear(); // an open flushes what waited, as on a tty
                uint64_t drained;
                (void)!read(port.event_.get(), &drained, sizeof drained);
                return 0;
            },
            -101);
        if (handle < 0)
            Z3LOG(9, "open uart error\n");
        return handle;
    }

    // The handle is ignored. The call returns up to `capacity` bytes, 0 when nothing waits, and -1
    // without a port.
    static int32_t Read(int, uint8_t *buffer, size_t capacity)
    {
        return WithPort(
            [&](InProcessPort &port) {
                std::lock_guard<std::mutex> lock(port.mutex_);
                size_t n = std::min(capacity, port.to_gateway_.size());
                std::copy_n(port.to_gateway_.data(), n, reinterpret_cast<char *>(buffer));
                port.to_gateway_.erase(0, n);
                // The eventfd is drained only once the queue is empty. For example, with 100 bytes
                // waiting and capacity 64, Read returns 64 and the fd stays readable for the other
                // 36.
                if (port.to_gateway_.empty())
                {
                    uint64_t drained;
                    (void)!read(port.event_.get(), &drained, sizeof drained);
                }
                return static_cast<int32_t>(n);
            },
            int32_t{-1});
    }

    static int32_t Write(int, const uint8_t *bytes, size_t length)
    {
        std::function<void()> wake;
        int32_t               n = WithPort(
            [&](InProcessPort &port) {
                std::lock_guard<std::mutex> lock(port.mutex_);
                port.to_sim_.append(reinterpret_cast<const char *>(bytes), length);
                // The wake callback is copied under the locks and called after both are released.
                // It can therefore call back into this port without deadlocking on the
                // non-recursive mutexes.
                wake = port.on_gateway_write_;
                return static_cast<int32_t>(length);
            },
            int32_t{-1});
        if (wake)
            wake();
        return n;
    }

    // Nothing to release. The port lives until SimLink unregisters it.
    static void Close(int) {}

    static int PollFd(int)
    {
        // Every handle polls the same eventfd.
        return WithPort([](InProcessPort &port) { return port.event_.get(); }, -1);
    }

    static std::mutex     registry_mutex_;
    static InProcessPort *registered_;

    const std::string     name_;
    std::function<void()> on_gateway_write_;
    mutable std::mutex    mutex_;
    std::string           to_gateway_;
    std::string           to_sim_;
    OwnedFd               event_;
};

std::mutex     InProcessPort::registry_mutex_;
InProcessPort *InProcessPort::registered_ = nullptr;

const ZcbLinkOps InProcessPort::kOps = {"zcb-sim in process", InProcessPort::Open, InProcessPort::Read,
                                        InProcessPort::Write, InProcessPort::Close, InProcessPort::PollFd};

namespace {

constexpr std::string_view kFrameStart = "<zvsper";
constexpr size_t           kMaxPartial = 8192;

// A frame candidate ends at whitespace, a NUL or '}'. Only '}' yields a frame.
bool EndsFrame(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '}' || c == '\0'; }

void CorruptCrc(std::string &frame)
{
    // The last CRC digit sits just before the closing brace.
    if (frame.size() < 2)
        return;
    // Always changes the last CRC digit: '0' becomes '1' and any other digit becomes '0'. For
    // example, "…:a3f7}" becomes "…:a3f0}".
    char &digit = frame[frame.size() - 2];
    digit       = (digit == '0') ? '1' : '0';
}

// Writes the whole text to the pty master, waiting (bounded) while its buffer is full.
bool WriteAll(int fd, std::string_view text)
{
    size_t     done     = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (done < text.size())
    {
        // The master is non-blocking, so a write may take only part of the text. The next pass
        // continues from `done`.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
        {
            done += static_cast<size_t>(n);
            continue;
        }
        // Errors other than a full buffer or an interrupted call fail at once.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() > deadline)
            return false; // nobody reads the slave side
        struct pollfd pfd{fd, POLLOUT, 0};
        // Waits at most 10 ms per round for room, within the overall one-second deadline.
        poll(&pfd, 1, 10);
    }
    return true;
}

} // namespace

// ---- link ----

SimLink::SimLink() = default;

SimLink::~SimLink() { CloseTransport(); }

int32_t SimLink::OpenPty()
{
    char name[256] = {};
    int  master = -1, slave = -1;
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return -101;
    // Raw from the first byte: an echoing slave would hand our own output back to us.
    struct termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    // A non-blocking master lets ReadInput stop once drained and WriteAll give up on a full
    // buffer.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    master_ = master;
    slave_  = slave;
    path_   = name;
    std::lock_guard<std::mutex> lock(mutex_);
    // Clears any half frame left from an earlier transport so it cannot join the new stream.
    partial_.clear();
    return 0;
}

int32_t SimLink::OpenInProcess(const std::string &name, std::function<void()> on_gateway_write)
{
    port_ = std::make_unique<InProcessPort>(name, std::move(on_gateway_write));
    path_ = name;
    // The port is registered before the adapter is pointed at kOps, so the adapter's first call
    // finds it.
    InProcessPort::Register(port_.get());
    kZZcbA_SetLink(&InProcessPort::kOps);
    std::lock_guard<std::mutex> lock(mutex_);
    partial_.clear();
    return 0;
}

void SimLink::CloseTransport()
{
    if (port_)
    {
        // Unregisters before destroying, so adapter calls made through WithPort find no port
        // instead of a freed one.
        InProcessPort::Unregister(port_.get());
        kZZcbA_SetLink(nullptr); // the gateway's port is closed with it
        port_.reset();
    }
    // Both descriptors are set to -1, so the destructor's second call closes nothing twice.
    for (int *fd : {&master_, &slave_})
    {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Pending output is dropped, but the received record is kept.
    outgoing_.clear();
}

bool SimLink::InputWaiting() const
{
    if (port_)
        return port_->HasInput();
    if (master_ < 0)
        return false;
    struct pollfd pfd{master_, POLLIN, 0};
    // A zero-timeout poll, so the check never blocks.
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
}

std::string SimLink::ReadInput()
{
    if (port_)
        return port_->TakeInput();
    std::string bytes;
    char        buffer[4096];
    // Reads in 4096-byte chunks until read returns 0 or fails, such as EAGAIN on the drained
    // non-blocking master.
    for (;;)
    {
        ssize_t n = master_ >= 0 ? read(master_, buffer, sizeof buffer) : -1;
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

void SimLink::WriteOut(const std::string &text)
{
    if (port_)
        port_->SendToGateway(text);
    else if (master_ >= 0)
        (void)WriteAll(master_, text); // a gateway that reads nothing loses the text
}

// ---- switches ----

void SimLink::SetWithholdLinkAcks(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    withhold_acks_ = on;
}

void SimLink::SetWithholdAnswers(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    withhold_answers_ = on;
}

void SimLink::SetWithholdAnswersFor(uint32_t request_id, bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates the rule on first use, keeping any status set for the same request.
    rules_[request_id].withhold = on;
}

void SimLink::SetLinkAckDelayMs(uint32_t ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ack_delay_ms_ = ms;
}

void SimLink::SetAnswerDelayMs(uint32_t ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answer_delay_ms_ = ms;
}

void SimLink::SetAnswerStatus(uint32_t request_id, uint8_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rules_[request_id].has_status = true;
    rules_[request_id].status     = status;
}

void SimLink::ClearAnswerStatus(uint32_t request_id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops only the status override. A withhold set for the same request stays.
    rules_[request_id].has_status = false;
}

std::optional<uint8_t> SimLink::AnswerStatusFor(uint32_t request_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto                        rule = rules_.find(request_id);
    if (rule == rules_.end() || !rule->second.has_status)
        return std::nullopt;
    return rule->second.status;
}

bool SimLink::AnswersWithheldFor(uint32_t request_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto                        rule = rules_.find(request_id);
    // The global switch withholds every request's answer, whatever its rule says.
    return withhold_answers_ || (rule != rules_.end() && rule->second.withhold);
}

void SimLink::CorruptNextCrc(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The count covers the next frames Build makes, link acks excepted. Link acks use their own
    // counter below.
    corrupt_crc_ = count;
}

void SimLink::CorruptNextLinkAckCrc(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    corrupt_ack_crc_ = count;
}

void SimLink::ResetSwitches()
{
    std::lock_guard<std::mutex> lock(mutex_);
    withhold_acks_    = false;
    withhold_answers_ = false;
    ack_delay_ms_     = 0;
    answer_delay_ms_  = 0;
    corrupt_crc_      = 0;
    corrupt_ack_crc_  = 0;
    // The trace sink, the scheduled hook, the own sequence number and the records survive a reset.
    rules_.clear();
}

void SimLink::SetTraceSink(std::function<void(const std::string &line)> sink)
{
    std::lock_guard<std::mutex> lock(mutex_);
    trace_ = std::move(sink);
}

// ---- output ----

void SimLink::InjectRaw(std::string_view text, uint32_t delay_ms) { Schedule(std::string(text), delay_ms); }

void SimLink::EmitMarker(std::string_view marker)
{
    // The bootloader and the command shell print their complaints as lines.
    std::string text(marker);
    // Sent as a bare CRLF line with no frame around it.
    text += "\r\n";
    Schedule(std::move(text), 0);
}

std::string SimLink::Build(uint32_t id, const FieldWriter &fields, int seq)
{
    uint8_t number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seq < 0)
        {
            // Own sequence numbers run 0 to 254 and then wrap to 0, never using 255. A given seq
            // is used as is, cut to 8 bits.
            number   = own_seq_;
            own_seq_ = static_cast<uint8_t>(own_seq_ == 254 ? 0 : own_seq_ + 1);
        }
        else
        {
            number = static_cast<uint8_t>(seq);
        }
    }
    SimWriter writer(id);
    if (fields)
        fields(writer);
    std::string frame = writer.Finish(number);
    // An identifier without a tag builds nothing, and the corruption counter is not used up.
    if (frame.empty())
        return frame;
    std::lock_guard<std::mutex> lock(mutex_);
    // Link acks use up corrupt_ack_crc_, and every other frame uses corrupt_crc_.
    int &corrupt = id == kZcbMsg_uLinkAck ? corrupt_ack_crc_ : corrupt_crc_;
    if (corrupt > 0)
    {
        --corrupt;
        CorruptCrc(frame);
    }
    return frame;
}

std::string SimLink::SendFrame(uint32_t id, const FieldWriter &fields, int seq, uint32_t delay_ms)
{
    std::string frame = Build(id, fields, seq);
    if (!frame.empty())
        Schedule(frame, delay_ms);
    return frame;
}

void SimLink::Answer(const ReceivedFrame &request, uint32_t answer_id, const FieldWriter &fields, uint8_t status)
{
    uint32_t delay = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Withheld answers are never built, so they use up no corruption count.
        if (withhold_answers_)
            return;
        auto rule = rules_.find(request.msg_id);
        if (rule != rules_.end())
        {
            if (rule->second.withhold)
                return;
            if (rule->second.has_status)
                status = rule->second.status;
        }
        delay = answer_delay_ms_;
    }
    // The status is always the first field, ahead of the caller's fields.
    FieldWriter with_status = [&](SimWriter &writer) {
        writer.U8(status);
        if (fields)
            fields(writer);
    };
    // The answer echoes the request's sequence number, or 0 when the request had none.
    std::string frame = Build(answer_id, with_status, request.seq < 0 ? 0 : request.seq);
    if (!frame.empty())
        Schedule(std::move(frame), delay);
}

void SimLink::Schedule(std::string text, uint32_t delay_ms)
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The due time is absolute on kClock_NowMs. out_order_ breaks ties between frames due at
        // the same millisecond.
        outgoing_.push_back({kClock_NowMs() + delay_ms, out_order_++, std::move(text)});
        hook = scheduled_hook_;
    }
    // The hook runs outside the lock, so it may call NextOutgoingMs or FlushDue.
    if (hook)
        hook();
}

void SimLink::SetScheduledHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_hook_ = std::move(hook);
}

uint64_t SimLink::NextOutgoingMs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // UINT64_MAX means nothing is queued.
    uint64_t                    due = UINT64_MAX;
    for (const Outgoing &out : outgoing_)
        due = std::min(due, out.due_ms);
    return due;
}

void SimLink::FlushDue()
{
    std::vector<Outgoing>                    due;
    std::function<void(const std::string &)> trace;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t              now = kClock_NowMs();
        // Due frames are taken out under the lock but written after it is released, so a slow
        // write does not block scheduling.
        for (auto it = outgoing_.begin(); it != outgoing_.end();)
        {
            if (it->due_ms <= now)
            {
                due.push_back(std::move(*it));
                it = outgoing_.erase(it);
            }
            else
            {
                ++it;
            }
        }
        trace = trace_;
    }
    // Frames go out by due time, then by scheduling order. For example, text scheduled with 50 ms
    // delay before text with 0 ms still goes out second.
    std::sort(due.begin(), due.end(), [](const Outgoing &a, const Outgoing &b) {
        return a.due_ms != b.due_ms ? a.due_ms < b.due_ms : a.order < b.order;
    });
    for (const Outgoing &out : due)
    {
        if (trace)
            trace("-> " + out.text);
        WriteOut(out.text);
    }
}

// ---- input ----

std::vector<ReceivedFrame> SimLink::Receive(std::string_view bytes)
{
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The raw record keeps every byte, including noise and fragments that never make a frame.
        raw_received_.append(bytes);
        partial_.append(bytes);
        size_t pos = 0;
        for (;;)
        {
            size_t start = partial_.find(kFrameStart, pos);
            if (start == std::string::npos)
            {
                // Keep a tail that may be the beginning of "<zvsper".
                size_t keep = std::min(partial_.size(), kFrameStart.size() - 1);
                pos         = partial_.size() - keep;
                break;
            }
            size_t end = start;
            while (end < partial_.size() && !EndsFrame(partial_[end]))
                ++end;
            // A frame without its terminator yet stays buffered from its start.
            if (end >= partial_.size())
            {
                pos = start; // the rest comes with the next read
                break;
            }
            // A candidate ending in whitespace or NUL is thrown away, and scanning resumes after
            // it.
            if (partial_[end] == '}')
                texts.emplace_back(partial_.substr(start, end - start + 1));
            pos = end + 1;
        }
        partial_.erase(0, pos);
        // An unterminated run longer than 8192 bytes is discarded so the buffer cannot grow
        // without bound.
        if (partial_.size() > kMaxPartial)
            partial_.clear();
    }

    std::vector<ReceivedFrame> frames;
    for (const std::string &text : texts)
    {
        SimReadFrame  read = ReadFrame(text);
        ReceivedFrame frame{text, read.tag, read.id, read.payload, read.seq, read.crc_ok, kClock_NowMs()};
        std::function<void(const std::string &)> trace;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (frame.seq >= 0)
            {
                // A frame is a repeat when its text equals the last frame seen with the same
                // sequence number. A changed payload under sequence 0x21 is not a repeat, and
                // frames without a sequence number are never repeats.
                std::string &last = last_text_by_seq_[frame.seq];
                frame.repeat      = last == frame.text;
                last              = frame.text;
            }
            // Frames with a bad CRC are recorded too, so tests can count them.
            received_.push_back(frame);
            trace = trace_;
        }
        // Wakes WaitFor callers blocked on the real clock.
        received_cv_.notify_all();
        if (trace)
            trace("<- " + frame.text + (frame.crc_ok ? "" : "  (bad CRC, dropped)"));
        frames.push_back(std::move(frame));
    }
    return frames;
}

void SimLink::AcknowledgeLink(const ReceivedFrame &frame)
{
    uint32_t delay = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // No link ack is sent for a bad CRC, a frame without a sequence number, or while acks are
        // withheld.
        if (!frame.crc_ok || frame.seq < 0 || withhold_acks_)
            return;
        delay = ack_delay_ms_;
    }
    // The link ack carries no fields, only the frame's own sequence number.
    std::string link_ack = Build(kZcbMsg_uLinkAck, nullptr, frame.seq);
    if (!link_ack.empty())
        Schedule(std::move(link_ack), delay);
}

// ---- record ----

std::vector<ReceivedFrame> SimLink::Received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<ReceivedFrame> SimLink::ReceivedOf(uint32_t msg_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ReceivedFrame>  out;
    for (const ReceivedFrame &frame : received_)
    {
        if (frame.msg_id == msg_id)
            out.push_back(frame);
    }
    return out;
}

size_t SimLink::CountLocked(uint32_t msg_id, bool delivered_only) const
{
    // The caller must hold mutex_. delivered_only leaves out repeats.
    return static_cast<size_t>(std::count_if(received_.begin(), received_.end(), [&](const ReceivedFrame &f) {
        return f.msg_id == msg_id && !(delivered_only && f.repeat);
    }));
}

size_t SimLink::CountReceived(uint32_t msg_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(msg_id, false);
}

std::vector<ReceivedFrame> SimLink::DeliveredOf(uint32_t msg_id) const
{
    std::vector<ReceivedFrame> out = ReceivedOf(msg_id);
    std::erase_if(out, [](const ReceivedFrame &f) { return f.repeat; });
    return out;
}

size_t SimLink::CountDelivered(uint32_t msg_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(msg_id, true);
}

bool SimLink::WaitFor(uint32_t msg_id, size_t count, std::chrono::milliseconds timeout, bool delivered_only) const
{
    auto enough = [&] { return CountLocked(msg_id, delivered_only) >= count; };
    // On a driven clock the condition is checked under the lock through kWorker_RunUntil with the
    // timeout in milliseconds, instead of waiting on the condition variable.
    if (kClock_IsDriven())
    {
        return kWorker_RunUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return enough();
            },
            static_cast<uint64_t>(timeout.count()));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // On the real clock, Receive's notify_all wakes this wait.
    return received_cv_.wait_for(lock, timeout, enough);
}

bool SimLink::WaitForDelivered(uint32_t msg_id, size_t count, std::chrono::milliseconds timeout) const
{
    return WaitFor(msg_id, count, timeout, true);
}

bool SimLink::WaitForFrames(uint32_t msg_id, size_t count, std::chrono::milliseconds timeout) const
{
    return WaitFor(msg_id, count, timeout, false);
}

void SimLink::ClearReceived()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // last_text_by_seq_ is kept, so a resent frame after clearing still counts as a repeat.
    received_.clear();
    raw_received_.clear();
}

std::string SimLink::RawReceived() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_received_;
}

} // namespace zcbsim
