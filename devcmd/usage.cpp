#include "usage.hpp"

#include <cstdio>
#include <iterator>

namespace {

constexpr const char* usage_text[] = {
    "Commands Usage\n",
    "help      :  Printf the command usage list",
    "getIp     :  Get the device's IP address",
    "setIp     :  Set the device's IP address.",
    "             Usage: setIp [IP ADDRESS]:[SUBNET MASK]",
    "               e.g. setIp 192.168.1.10:255.255.255.0",
    "setPort   :  Set the device's command PORT",
    "             Usage: setPort [PORT NUMBER]",
    "               e.g. setPort 8000",
    "setGateway:  Set the device's gateway",
    "             Usage: setGateway [GATEWAY ADDRESS]",
    "               e.g. setGateway 192.168.1.1",
    "setPacketType: Set the stream packet type",
    "             Usage: setPacketType [PACKET TYPE]",
    "               e.g.  setPacketType ps;  setPacketType rtp",
    "getRtpLen :  Get the main stream rtp packet length.",
    "setRtpLen :  Set the main stream rtp packet length.",
    "             Usage: setRtpLen [packet len].",
    "               e.g. setRtpLen 1000.",
    "setDebug : Set debug parm.",
    "              e.g. setDebug -l 2 -m rtsp -d 111",
    "                   setDebug -h",
    "getDebug : Get debug parm.",
    "              e.g. getDebug",
    "                   getDebug -h",
    "debugLog : Print all debuginfo before.",
    "              e.g. debugLog",
    "                   debugLog -h",
    "setV6ip  : Set the device's IP address",
    "             Usage: setIp [IP ADDRESS]/[SUBNET LEN]",
    "               e.g. setIp 2000:1:2:3:4:5:6:7/64",
    "setFanMode : Set Fan And Heat Mode.value(0-2)",
    "             Usage: setFanMode [mode]",
    "               e.g. setFanMode 1",
    "getFanMode : Get Fan And Heat Mode.",
    "setIrcmd  : Set the IR PWM value(0-100)",
    "             Usage: setIrcmd [near] [far]",
    "               e.g. setIrcmd 100 100",
    "getIrstate  : Get the IR PWM value(0-100)",
    "getMcuInfo  : Get the information of Mcu",
    "setFtpService :  Set ftp service state.(start/stop).",
    "setItsMode  : Restart ITS lib after changing scene.",
    "              Usage: setItsMode [ENABLE](0/1).",
    "InquireFanSwitch:       send Laser Cmd.",
    "                e.g.   InquireFanSwitch .",
    "StartLaser:     Start Laser.",
    "CloseLaser:     Close Laser.",
    "LaserMotReset:  Reset Motor of Laser.",
    "EnlargeCur:     Enlarge electric current of Laser.",
    "ReduceCur:      Reduce electric current of Laser.",
    "SetCur:   \t    Set electric current of Laser.(0~255)",
    "                e.g.   SetCur 150.",
    "LaserMotDirect: Set Motor Direct of Laser.(1~36)",
    "                e.g.   LaserMotDirect 36.",
    "LaserTeleOffset:Tele Offset.(0~255)",
    "                e.g.   LaserTeleOffset 150.",
    "LaserWideOffset:Wide Offset.(0~255)",
    "                e.g.   LaserWideOffset 150.",
    "InqSwitch:  Inquiry Switch of Laser.",
    "InqCurrent: Inquiry Current of Laser.",
    "InqCurMotDirect: Inquiry Current Motor Direct of Laser.",
};
static_assert(std::size(usage_text) == 61);

} // namespace

void print_usage()
{
    for (const char* line : usage_text)
        std::puts(line);
}

int refuse(const refusal& r)
{
    if (r.lead)
        std::puts(r.lead);
    if (r.usage)
        print_usage();
    if (r.tail)
        std::puts(r.tail);
    return r.status;
}
