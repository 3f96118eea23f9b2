// Common utilities: see CommonUtils.hpp. Logs as "CommonUtils.c".
#include "runtime/CommonUtils.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"

// Tags this file's log lines with "CommonUtils.c".
#define UTILS_LOG(level, ...) Z3LOG_AS("CommonUtils.c", level, __VA_ARGS__)

namespace {

constexpr const char *kRouteTable = "/proc/net/route";

// The address text handed out by kUtilsGetLinkIP. One buffer per thread: a caller
// still sees its text overwritten by its own next call, but another thread's call can
// no longer change the characters it is reading.
thread_local char tLinkIp[16] = "0.0.0.0";

// Reads one line of at most capacity - 1 characters; the rest of a longer line is
// dropped so that it cannot pass for the next line.
bool ReadLine(FILE *fp, char *line, size_t capacity)
{
    if (fgets(line, static_cast<int>(capacity), fp) == nullptr)
        return false;
    size_t len = strlen(line);
    // With capacity 256, a 300-character line fills 255 characters with no newline and len + 1 ==
    // 256, so the rest is read up to its newline. A last line that is shorter and has no newline
    // is left alone.
    if (len > 0 && line[len - 1] != '\n' && len + 1 == capacity)
    {
        int c;
        while ((c = fgetc(fp)) != EOF && c != '\n')
        {
        }
    }
    return true;
}

// True when name is one of the ";"-separated names of list (exact match).
bool InBlacklist(std::string_view list, std::string_view name)
{
    // For example, "eth1;wlan0" is checked as "eth1", then "wlan0". A trailing ";" empties the
    // list, which ends the loop.
    while (!list.empty())
    {
        size_t           cut   = list.find(';');
        std::string_view entry = list.substr(0, cut);
        if (entry == name)
            return true;
        if (cut == std::string_view::npos)
            break;
        list.remove_prefix(cut + 1);
    }
    return false;
}

// Closes a descriptor when it goes out of scope.
struct FdGuard
{
    int fd;
    // A descriptor below 0 (socket failed) is not closed.
    ~FdGuard()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

void kUtilsSleepMs(uint32_t ms)
{
    struct timeval tv;
    tv.tv_sec  = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    // select with no descriptors serves as a sleep. For example, 1500 ms becomes 1 s plus 500000
    // µs; a signal can end it early.
    select(0, nullptr, nullptr, nullptr, &tv);
}

uint64_t kUtilsTimeMs() { return kClock_WallMs(); }

int64_t kUtilsUptime() { return kClock_UptimeS(); }

int64_t kUtilsTimeSec(int mode)
{
    time_t    now = static_cast<time_t>(kClock_WallMs() / 1000);
    struct tm broken;
    // In mode 1 the local fields go back through mktime, which gives about now. In mode 0 mktime
    // reads the UTC fields as local time, so the result differs from now by the local offset. Any
    // other mode returns plain epoch seconds.
    if (mode == 1)
    {
        localtime_r(&now, &broken);
        return mktime(&broken);
    }
    if (mode == 0)
    {
        gmtime_r(&now, &broken);
        return mktime(&broken);
    }
    return now;
}

int32_t kUtilsIsBigEndian()
{
    const uint16_t probe = 1;
    uint8_t        first;
    memcpy(&first, &probe, 1);
    // On a little-endian host the low byte 1 is stored first, so first is 1 and the result is 0.
    return first == 0 ? 1 : 0;
}

uint32_t kUtilsRandom(uint32_t bound, uint32_t seed)
{
    // The seed argument only perturbs the draw: the numbers come from the daemon's
    // seeded generator, so driven tests see the same sequence every run.
    uint32_t value = kClock_Random(UINT32_MAX);
    // The draw happens before the bound check, so even bound 0 uses up a number. value + seed
    // wraps in 32 bits before the modulo; for example, value 10, seed 5 and bound 4 give 3.
    if (bound == 0)
        return 0;
    return (value + seed) % bound;
}

int64_t kUtilsFileSize(const char *path)
{
    struct stat st;
    // A null path or a failed stat gives -1, which is kept apart from an empty file's 0.
    if (path == nullptr || stat(path, &st) != 0)
        return -1;
    return st.st_size;
}

void kUtilsDateText(char *out, size_t capacity, bool long_form)
{
    uint64_t  wall = kClock_WallMs();
    struct tm broken;
    time_t    secs = static_cast<time_t>(wall / 1000);
    localtime_r(&secs, &broken);
    // Local date as "YYYYMMDD" (for example 20260101) or "MMDD" (0101).
    if (long_form)
        snprintf(out, capacity, "%04d%02d%02d", broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday);
    else
        snprintf(out, capacity, "%02d%02d", broken.tm_mon + 1, broken.tm_mday);
}

void kUtilsTimeText(char *out, size_t capacity, bool with_ms)
{
    uint64_t  wall = kClock_WallMs();
    struct tm broken;
    time_t    secs = static_cast<time_t>(wall / 1000);
    localtime_r(&secs, &broken);
    // Adds the milliseconds of the wall reading, as in 12:34:56.789.
    if (with_ms)
        snprintf(out, capacity, "%02d:%02d:%02d.%03d", broken.tm_hour, broken.tm_min, broken.tm_sec,
                 static_cast<int>(wall % 1000));
    else
        snprintf(out, capacity, "%02d:%02d:%02d", broken.tm_hour, broken.tm_min, broken.tm_sec);
}

int32_t kUtilsGetRouteIfaceFrom(const char *route_path, char *out, size_t capacity)
{
    // Results: -200 for no output buffer, -101 when the table cannot be opened, -103 when it has
    // no header line, -1 when no row parses, 0 on success.
    if (out == nullptr || capacity == 0)
        return -200;
    FILE *fp = fopen(route_path, "r");
    if (fp == nullptr)
        return -101;
    char    line[256];
    int32_t result = -1;
    // The first line is the column header and is skipped.
    if (!ReadLine(fp, line, sizeof(line)))
        result = -103;
    else
    {
        while (ReadLine(fp, line, sizeof(line)))
        {
            char         iface[256] = {};
            unsigned int dest, gateway, flags, mask;
            int          refcnt, use, metric, mtu, window, irtt;
            int n = sscanf(line, "%255s %08x %08x %x %d %d %d %08x %d %d %d", iface, &dest, &gateway, &flags, &refcnt,
                           &use, &metric, &mask, &mtu, &window, &irtt);
            // The first row whose 11 fields all parse gives the interface; the values read after
            // the name are not consulted.
            if (n == 11 && iface[0] != '\0')
            {
                snprintf(out, capacity, "%s", iface);
                result = 0;
                break;
            }
        }
    }
    fclose(fp);
    return result;
}

int32_t kUtilsGetRouteIface(char *out, size_t capacity) { return kUtilsGetRouteIfaceFrom(kRouteTable, out, capacity); }

int32_t kUtilsGetLinkMac(const char *ifname, char *text_out, uint8_t *raw_out, bool upper_case)
{
    // The guard closes the socket on every return path.
    FdGuard sock{socket(AF_INET, SOCK_DGRAM, 0)};
    if (sock.fd < 0)
    {
        UTILS_LOG(9, "socket open err!!\n");
        return -101;
    }
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", ifname ? ifname : "");
    if (ioctl(sock.fd, SIOCGIFHWADDR, &req) < 0)
    {
        UTILS_LOG(9, "ioctl operate error (%s)!!\n", ifname ? ifname : "");
        return -909;
    }
    const uint8_t *hw = reinterpret_cast<const uint8_t *>(req.ifr_hwaddr.sa_data);
    if (raw_out != nullptr)
        memcpy(raw_out, hw, 6);
    // text_out needs 13 bytes (12 hex digits and a NUL); raw_out needs 6.
    if (text_out != nullptr)
        snprintf(text_out, 13, upper_case ? "%02X%02X%02X%02X%02X%02X" : "%02x%02x%02x%02x%02x%02x", hw[0], hw[1],
                 hw[2], hw[3], hw[4], hw[5]);
    return 0;
}

const char *kUtilsGetLinkIP(const char *ifname)
{
    snprintf(tLinkIp, sizeof(tLinkIp), "0.0.0.0");
    if (ifname != nullptr && ifname[0] != '\0')
    {
        FdGuard sock{socket(AF_INET, SOCK_DGRAM, 0)};
        if (sock.fd >= 0)
        {
            struct ifreq req;
            memset(&req, 0, sizeof(req));
            req.ifr_addr.sa_family = AF_INET;
            // "%.15s" cuts the name to 15 characters so it fits the 16-byte request field.
            snprintf(req.ifr_name, 16, "%.15s", ifname);
            if (ioctl(sock.fd, SIOCGIFADDR, &req) == 0)
            {
                const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(&req.ifr_addr);
                inet_ntop(AF_INET, &sin->sin_addr, tLinkIp, sizeof(tLinkIp));
            }
        }
    }
    UTILS_LOG(6, "kUtilsGetLinkIP = %s\r\n", tLinkIp);
    // The pointer is to this thread's buffer and stays valid until the same thread calls again.
    return tLinkIp;
}

int32_t kUtilsResolveNetIfaceFrom(const char *route_path, const char *net_blacklist, NetIface *out)
{
    if (out == nullptr)
        return -200;
    // Zeroed first, so any failure leaves an empty name and MAC.
    memset(out, 0, sizeof(*out));
    // The blacklist and the hardware address query see the interface's whole name
    // (up to IFNAMSIZ - 1); only the stored copy is cut to the record's 10 characters.
    char    full_name[IFNAMSIZ] = {};
    int32_t result              = kUtilsGetRouteIfaceFrom(route_path, full_name, sizeof(full_name));
    // A blacklisted interface is cleared while result stays 0. For example, with list "eth0;wlan0"
    // and route interface eth0, the call returns 0 with an empty record.
    if (result == 0 && net_blacklist != nullptr && InBlacklist(net_blacklist, full_name))
        full_name[0] = '\0';
    if (full_name[0] == '\0')
        return result;
    snprintf(out->ifname, sizeof(out->ifname), "%.*s", static_cast<int>(sizeof(out->ifname) - 1), full_name);
    // The MAC query's result becomes the call's result; ifname is already stored even when that
    // query fails.
    return kUtilsGetLinkMac(full_name, out->mac_text, out->mac, false);
}

int32_t kUtilsResolveNetIface(const char *net_blacklist, NetIface *out)
{
    return kUtilsResolveNetIfaceFrom(kRouteTable, net_blacklist, out);
}
