#include "os.hpp"
#include "tests.hpp"
#include "tovio.hpp"
#include "unique_fd.hpp"

#include <cstdio>
#include <fcntl.h>

namespace {

enum class check { passed, wrong_level, request_failed };

// Drives the reset pin to level, waits and reads it back.
check reset_check(int fd, gpio_arg* front_data, unsigned level)
{
    front_data->value = level;
    if (gpio_set_value(fd, front_data) != 0) {
        std::printf(level ? "设置前端芯片复位引脚为高电平失败(gpio_set_value ERR).\n"
                          : "设置前端芯片复位引脚为低电平失败(gpio_set_value ERR).\n");
        return check::request_failed;
    }
    os::sleep(1);
    if (gpio_get_value(fd, front_data) != 0) {
        std::printf("读取前端芯片复位引脚测试失败(gpio_get_value ERR).\n");
        return check::request_failed;
    }
    if (front_data->value == level) {
        std::printf("前端芯片复位引脚测试成功，读取front_data.value = %u\n", front_data->value);
        return check::passed;
    }
    std::printf(level ? "前端芯片复位引脚测试失败,应该为高电平，读取front_data.value = %u\n"
                      : "前端芯片复位引脚测试失败,应该为低电平，读取front_data.value = %u\n",
                front_data->value);
    return check::wrong_level;
}

} // namespace

void front_reset_test()
{
    unique_fd fd = open_tovio();
    if (!fd)
        return;
    std::printf("\n================前端芯片复位引脚测试开始================\n\n");

    gpio_arg front_data{pin_map.front_reset, 0};
    if (gpio_set_dir_output(fd.get(), &front_data) != 0) {
        std::printf("初始化前端芯片复位引脚失败(gpio_set_dir_output ERR).\n");
        return;
    }

    int failures = 0;
    for (int cycle = 0; cycle < 5; ++cycle) {
        // A wrong high level still lets the low check run; a failed request ends the cycle.
        check high = reset_check(fd.get(), &front_data, 1);
        check low = high == check::request_failed ? check::request_failed
                                                  : reset_check(fd.get(), &front_data, 0);
        if (high != check::passed || low != check::passed)
            ++failures;
    }

    std::printf("\n================前端芯片复位引脚测试结束================\n");
    if (failures == 0)
        std::printf("!!!测试完全成功!!!\n");
    else
        std::printf("总计:成功次数=%d,失败次数=%d\n", 5 - failures, failures);
}

void restore_default_test()
{
    unique_fd fd = open_tovio();
    if (!fd)
        return;
    std::printf("\n=================恢复设备缺省参数引脚测试开始=================\n\n");

    gpio_arg restore{pin_map.restore_default, 0};
    if (gpio_set_dir_input(fd.get(), &restore) != 0) {
        std::printf("初始化恢复设备缺省参数引脚测试失败(TOVIO_GPIO_DIR ERR)\n");
        return;
    }

    int failures = 0;
    for (int i = 0; i < 5; ++i) {
        if (gpio_get_value(fd.get(), &restore) != 0) {
            std::printf("恢复设备缺省参数引脚测试失败\n");
            ++failures;
            continue;
        }
        std::printf("恢复设备缺省参数引脚测试成功.Read value = %d\n", static_cast<int>(restore.value));
        os::sleep(1);
    }

    std::printf("\n=================恢复设备缺省参数引脚测试结束=================\n");
    if (failures == 0)
        std::printf("!!!测试完全成功!!!\n");
    else
        std::printf("总计:成功次数=%d，失败次数=%d\n", 5 - failures, failures);
}
