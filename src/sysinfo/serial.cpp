// Serial numbers of the internal disks. The SATA disks hang off a controller that only the
// network device's driver talks to, so the query goes as that driver's private request: the data
// buffer carries the query in and the driver's reply out.
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "common/raii.hpp"
#include "common/text.hpp"
#include "sysinfo/sysinfo.hpp"

namespace isomount::sysinfo {
namespace {

constexpr int32_t kSerialQuery = 2;  // the driver's code for "serial number of disk <index>"
constexpr int kReplyBytes = 20;      // the driver answers with 20 bytes, last character first

int device_request(int sock, unsigned long request, ifreq *ifr) { return ::ioctl(sock, request, ifr); }

SerialRequest g_request = device_request;

// Bytes 19 down to 0 without blanks; a NUL among them ends the text, so a reply that is short
// and padded with NULs at its end (or no reply at all) gives the empty text.
void decode_reply(char *buf) noexcept {
    char work[32] = {};
    int n = 0;
    for (int i = kReplyBytes - 1; i >= 0; --i)
        if (buf[i] != ' ') work[n++] = buf[i];
    std::memcpy(buf, work, std::strlen(work) + 1);
}

}  // namespace

SerialRequest set_serial_request_for_tests(SerialRequest request) noexcept {
    SerialRequest old = g_request;
    g_request = request ? request : device_request;
    return old;
}

int read_serial(char *buf, int index) noexcept {
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return -1;

    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    copy_text(ifr.ifr_name, kSerialInterface);
    ifr.ifr_data = buf;
    const int32_t query[2] = {kSerialQuery, static_cast<int32_t>(index)};
    std::memcpy(buf, query, sizeof query);

    // What the driver answers is all we go by: a failed request leaves the query itself in the
    // buffer, which reads as the empty text.
    (void)g_request(sock.get(), kSerialRequest, &ifr);
    sock.reset();

    decode_reply(buf);
    return 0;
}

}  // namespace isomount::sysinfo
