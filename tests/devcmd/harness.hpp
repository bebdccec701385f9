#pragma once

// Running the real devcmd under its names against the stand-in server, inside
// the test process's own network namespace.

#include "capture.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

using bytes = std::vector<std::uint8_t>;

// unshare(CLONE_NEWNET) and lo up: 127.0.0.1:7001 is then ours alone.
bool enter_private_network(std::string& why);

using devcmd_test::run_options;
using devcmd_test::run_result;

enum class stdout_kind { capture, pty };

// Runs devcmd with argv[0] = args[0]: through its link when args[0] is a
// command name, else the program itself under that argv[0].
run_result run_devcmd(const std::vector<std::string>& args, stdout_kind kind = stdout_kind::capture,
                      std::string* pty_name = nullptr, run_options options = {});

// One stand-in server, serving one connection on 127.0.0.1:7001.
class stand_in {
public:
    explicit stand_in(std::vector<std::string> options = {"-r", "ok"});
    ~stand_in();
    stand_in(const stand_in&) = delete;
    stand_in& operator=(const stand_in&) = delete;

    bool ready() const { return pid_ > 0; }
    // After the client has ended: the request, when one arrived (the server
    // is waited for while it holds a connection); its printed decoding.
    std::optional<bytes> finish();
    const std::string& decoded() const { return decoded_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string dir_;
    std::string decoded_;
};

bytes be32(std::uint32_t v);
bytes header(std::uint32_t total, std::uint32_t code, std::uint32_t param);
// The string request shapes, built here from the wire rules.
bytes strings_request(std::uint32_t code, std::uint32_t param, const std::vector<std::string>& args);
std::string repeat(char c, std::size_t n);

// The usage text, as the user sees it.
inline const std::string usage =
    "Commands Usage\n"
    "\n"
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
