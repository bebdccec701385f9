// The console's fixed texts as the program prints them (GBK), for the
// in-process and the process-level tests alike.
#pragma once

#include "capture.hpp"

#include <string>

namespace support {

inline std::string prompt() { return gbk("\n请选择测试项(默认值=0): "); }

inline std::string menu_text()
{
    std::string s = "\tT1 test menu:\n";
    const char* rows[][2] = {
        {"0", "测试所有外设"}, {"1", "测试报警(一进一出)"}, {"2", "测试报警(二进二出)"},
        {"3", "测试RS485"}, {"4", "测试RTC时钟"}, {"5", "测试枪机IRCUT电机左右移动"},
        {"6", "测试枪机IRCUT电机左移动"}, {"7", "测试枪机IRCUT电机右移动"},
        {"8", "测试半球IRCUT电机左右移动"}, {"9", "测试半球IRCUT电机左移动"},
        {"a", "测试半球IRCUT电机右移动"}, {"b", "测试复位前端芯片引脚"},
        {"c", "测试恢复设备缺省参数引脚"}, {"d", "测试SD硬盘"}, {"n", "获取一些设备信息"},
        {"h", "帮助菜单"}, {"q", "退出测试"},
    };
    for (auto& r : rows)
        s += std::string("\t[") + r[0] + "] " + gbk(r[1]) + "\n";
    return s;
}

} // namespace support
