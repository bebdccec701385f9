/*
 * Reads the boot parameters over the control device, maps the video input code to a front end type
 * and prints it with five other fields; a failed open or read ends the report early.
 */
#include "device_info.hpp"

#include "handlers.hpp"
#include "texts.hpp"
#include "tovio.hpp"
#include "unique_fd.hpp"

#include <cstdio>

int front_end_type(unsigned videoin_type)
{
    struct row { unsigned code; int type; };
    static constexpr row table[] = {
        {0, 5}, {1, 8}, {2, 9}, {7, 10}, {8, 11}, {12, 14}, {13, 13},
        {16, 16}, {17, 17}, {18, 18}, {19, 19}, {20, 20}, {22, 22},
    };
    // The codes have gaps, so the table is searched, not indexed: 12 gives 14, while 3 matches no
    // row.
    for (const row& r : table)
        if (r.code == videoin_type)
            return r.type;
    return -1;
}

void show_device_info()
{
    unique_fd fd = open_tovio(open_failure::device_line);
    if (!fd)
        return;
    boot_parms bp;
    if (get_boot_parms(fd.get(), &bp) != 0)
        return;

    int type = front_end_type(bp.videoin_type());
    // An unknown code is reported raw, then 0 replaces the -1 so that the remaining fields still
    // print.
    if (type < 0) {
        std::printf(texts::info_front_end_unknown, bp.videoin_type());
        type = 0;
    }
    std::printf(texts::info_front_end, type);
    std::printf(texts::info_ir, bp.ir_support());
    std::printf(texts::info_motor_lens, bp.motor_lens_type());
    std::printf(texts::info_wifi, bp.wifi_support());
    std::printf(texts::info_audio, bp.audio_support());
    std::printf(texts::info_local_output, bp.local_output_support());
}
