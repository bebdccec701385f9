/*
 * Holds the command help as one constant text and turns a refusal record into console output and
 * an exit status. A refusal's own lines go through stdio, while the help text is written straight
 * to descriptor 1, so the two would come out in the wrong order if stdio were not flushed in
 * between. The refusal path therefore goes through the flushing variant, and the bare write is for
 * callers that have printed nothing yet.
 */
#include "usage.hpp"
#include "write_all.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// The lines as puts wrote them, each with its newline: one write.
constexpr char usage_text[] =
    "Commands Usage\n\n"
    "help      :  Printf the command usage list\n"
    "getIp     :  Get the device's IP address\n"
    "setIp     :  Set the device's IP address.\n"
    "             Usage: setIp [IP ADDRESS]:[SUBNET MASK]\n"
    "               e.g. setIp 192.168.1.10:255.255.255.0\n"
    "setPort   :  Set the device's command PORT\n"
    "             Usage: setPort [PORT NUMBER]\n"
    "               e.g. setPort 8000\n"
    "setGateway:  Set the device's gateway\n"
    "             Usage: setGateway [GATEWAY ADDRESS]\n"
    "               e.g. setGateway 192.168.1.1\n"
    "setPacketType: Set the stream packet type\n"
    "             Usage: setPacketType [PACKET TYPE]\n"
    "               e.g.  setPacketType ps;  setPacketType rtp\n"
    "getRtpLen :  Get the main stream rtp packet length.\n"
    "setRtpLen :  Set the main stream rtp packet length.\n"
    "             Usage: setRtpLen [packet len].\n"
    "               e.g. setRtpLen 1000.\n"
    "setDebug : Set debug parm.\n"
    "              e.g. setDebug -l 2 -m rtsp -d 111\n"
    "                   setDebug -h\n"
    "getDebug : Get debug parm.\n"
    "              e.g. getDebug\n"
    "                   getDebug -h\n"
    "debugLog : Print all debuginfo before.\n"
    "              e.g. debugLog\n"
    "                   debugLog -h\n"
    "setV6ip  : Set the device's IP address\n"
    "             Usage: setIp [IP ADDRESS]/[SUBNET LEN]\n"
    "               e.g. setIp 2000:1:2:3:4:5:6:7/64\n"
    "setFanMode : Set Fan And Heat Mode.value(0-2)\n"
    "             Usage: setFanMode [mode]\n"
    "               e.g. setFanMode 1\n"
    "getFanMode : Get Fan And Heat Mode.\n"
    "setIrcmd  : Set the IR PWM value(0-100)\n"
    "             Usage: setIrcmd [near] [far]\n"
    "               e.g. setIrcmd 100 100\n"
    "getIrstate  : Get the IR PWM value(0-100)\n"
    "getMcuInfo  : Get the information of Mcu\n"
    "setFtpService :  Set ftp service state.(start/stop).\n"
    "setItsMode  : Restart ITS lib after changing scene.\n"
    "              Usage: setItsMode [ENABLE](0/1).\n"
    "InquireFanSwitch:       send Laser Cmd.\n"
    "                e.g.   InquireFanSwitch .\n"
    "StartLaser:     Start Laser.\n"
    "CloseLaser:     Close Laser.\n"
    "LaserMotReset:  Reset Motor of Laser.\n"
    "EnlargeCur:     Enlarge electric current of Laser.\n"
    "ReduceCur:      Reduce electric current of Laser.\n"
    "SetCur:   \t    Set electric current of Laser.(0~255)\n"
    "                e.g.   SetCur 150.\n"
    "LaserMotDirect: Set Motor Direct of Laser.(1~36)\n"
    "                e.g.   LaserMotDirect 36.\n"
    "LaserTeleOffset:Tele Offset.(0~255)\n"
    "                e.g.   LaserTeleOffset 150.\n"
    "LaserWideOffset:Wide Offset.(0~255)\n"
    "                e.g.   LaserWideOffset 150.\n"
    "InqSwitch:  Inquiry Switch of Laser.\n"
    "InqCurrent: Inquiry Current of Laser.\n"
    "InqCurMotDirect: Inquiry Current Motor Direct of Laser.\n";
// The length counted up to the first zero byte must equal the array size less its terminator, so a
// zero byte typed into the text fails the build instead of being written out with it.
static_assert(std::char_traits<char>::length(usage_text) == sizeof usage_text - 1);

} // namespace

// Bypasses stdio, so lines still held in its buffer would appear after this text. The count leaves
// out the terminating zero, and a failed write is not reported to the caller.
void write_usage()
{
    write_all(1, usage_text, sizeof usage_text - 1);
}

void print_usage()
{
    // what stdio holds goes first (as in cmd_exchange)
    std::fflush(nullptr);
    write_usage();
}

int refuse(const refusal& r)
{
    // Null means there is no such line, and puts must not be given null. It also adds the final
    // newline, so the texts are stored without one.
    if (r.lead)
        std::puts(r.lead);
    // For usage_only(-1) this is the only output. The ipv6 rule's bad_value sets lead as well, so
    // its line is flushed first and the help text follows it.
    if (r.usage)
        print_usage();
    // Goes back through stdio after the direct write, which keeps it behind the help text.
    if (r.tail)
        std::puts(r.tail);
    // The status comes from the record alone, whatever happened to the output, so handlers can
    // return this call's result directly.
    return r.status;
}
