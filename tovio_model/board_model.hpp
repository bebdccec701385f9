// The camera's control device as a model: GPIO lines, wiring between them,
// boot parameter bytes, IR-cut step counts and injected faults.  Standard
// library only: the simulated board (sim/) and the emulated board's CUSE
// daemon link this one library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovio_model {

// The driver's request numbers, written here on their own on purpose: a wrong
// code in the program must not match by construction.
inline constexpr std::uint32_t get_boot_parms = 0x80046801u;
inline constexpr std::uint32_t gpio_get = 0x8004680Bu;
inline constexpr std::uint32_t gpio_set = 0x4004680Cu;
inline constexpr std::uint32_t gpio_dir_in = 0x4004680Du;
inline constexpr std::uint32_t gpio_dir_out = 0x4004680Eu;
inline constexpr std::uint32_t icr_day = 0x40046831u;
inline constexpr std::uint32_t icr_night = 0x40046832u;

inline constexpr std::size_t boot_parms_size = 256;
inline constexpr std::size_t gpio_word_size = 8; // {u32 pin, u32 value}

// Every request of the device and the record it moves, for a driver that
// must copy arguments in and out.
struct request {
    std::uint32_t code;
    std::string_view name;
    std::size_t in;    // bytes read from the caller's record
    std::size_t out;   // bytes written back to it
    bool by_value;     // the ioctl argument is the value itself
};

inline constexpr request requests[] = {
    {get_boot_parms, "GET_BOOT_PARMS", 0, boot_parms_size, false},
    {gpio_get, "GPIO_GET", gpio_word_size, gpio_word_size, false},
    {gpio_set, "GPIO_SET", gpio_word_size, 0, false},
    {gpio_dir_in, "GPIO_DIR_IN", gpio_word_size, 0, false},
    {gpio_dir_out, "GPIO_DIR_OUT", gpio_word_size, 0, false},
    {icr_day, "ICR_DAY", 0, 0, true},
    {icr_night, "ICR_NIGHT", 0, 0, true},
};

// The row of code; nullptr for a code the device does not know.
constexpr const request* find_request(std::uint32_t code)
{
    for (const request& r : requests)
        if (r.code == code)
            return &r;
    return nullptr;
}

// The pointer argument of the GPIO requests.
struct gpio_word {
    std::uint32_t pin;
    std::uint32_t value;
};
// The driver copies exactly these 8 bytes in and out, on ARM as on the host.
static_assert(sizeof(gpio_word) == gpio_word_size);

enum class direction { unset, input, output };

// One request as the device saw it; time is whatever the caller supplied.
struct event {
    std::uint64_t time_us;
    std::uint32_t code;
    std::uint32_t pin;      // GPIO requests; 0 otherwise
    std::uint32_t value;    // level in (SET/DIR_OUT), level out (GET), steps (ICR)
    int result;             // what the request returned: >= 0, or -errno
};

class board_model {
public:
    board_model();

    // The wiring and defaults of a working camera: alarm outputs 30 and 31
    // drive inputs 28 and 29 inverted, the restore-defaults pin idles high.
    void camera_defaults();

    // Requests. Result: >= 0 is the ioctl result (0 success), < 0 is -errno.
    // A failed request changes nothing and writes nothing back.
    int handle(std::uint32_t code, void* arg, std::uint64_t now_us);
    int handle_value(std::uint32_t code, unsigned long value, std::uint64_t now_us);

    // Backdoor: pins.
    void wire(std::uint32_t from_output, std::uint32_t to_input, bool inverted = true);
    void unwire(std::uint32_t input);
    void set_idle_level(std::uint32_t pin, std::uint32_t level); // read when nothing drives it
    void stick(std::uint32_t pin, std::uint32_t level);          // every read gives level
    void unstick(std::uint32_t pin);
    void script_reads(std::uint32_t pin, std::vector<std::uint32_t> levels); // consumed first
    void invert_readback(std::uint32_t pin, bool on = true);    // an output reads back inverted

    std::uint32_t level(std::uint32_t pin) const;       // what a GET would read now
    std::uint32_t driven_level(std::uint32_t pin) const; // last level written
    direction dir(std::uint32_t pin) const;

    // Backdoor: boot parameters.
    std::array<std::uint8_t, boot_parms_size>& boot_parms() { return boot_; }
    void set_board_id(std::uint32_t id); // bytes 28 and 100, little-endian
    void set_boot_byte(std::size_t offset, std::uint8_t v) { boot_.at(offset) = v; }

    // IR-cut motor: steps taken so far towards day and night.
    std::uint64_t day_steps() const { return day_steps_; }
    std::uint64_t night_steps() const { return night_steps_; }

    // Faults. result is what the failing request returns: -errno, or a
    // positive non-zero number.
    void fail_nth(std::uint64_t n, int result = -5);        // n-th request from now, 1-based
    void fail_pin(std::uint32_t pin, int result = -5);      // every GPIO request on pin
    void fail_code(std::uint32_t code, int result = -5);    // every request with this code
    void clear_faults();

    // Requests seen, in order; the hook (if set) sees each one as it happens.
    const std::vector<event>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    void on_event(std::function<void(const event&)> hook) { hook_ = std::move(hook); }
    std::uint64_t request_count() const { return count_; }

private:
    struct pin_state {
        direction dir = direction::unset;
        std::uint32_t driven = 0;
        std::uint32_t idle = 0;
        std::optional<std::uint32_t> stuck;
        std::deque<std::uint32_t> scripted;
        bool invert_readback = false;
        std::optional<std::pair<std::uint32_t, bool>> source; // (output, inverted)
        std::optional<int> fault;
    };

    pin_state& pin(std::uint32_t p) { return pins_[p]; }
    const pin_state* find(std::uint32_t p) const;
    std::uint32_t read_level(std::uint32_t p);
    int fault_for(std::uint32_t code, std::optional<std::uint32_t> pin);
    int record(std::uint64_t now, std::uint32_t code, std::uint32_t pin, std::uint32_t value, int result);

    std::map<std::uint32_t, pin_state> pins_;
    std::array<std::uint8_t, boot_parms_size> boot_{};
    std::uint64_t day_steps_ = 0, night_steps_ = 0;
    std::uint64_t count_ = 0;
    std::map<std::uint64_t, int> nth_faults_; // absolute request number -> result
    std::map<std::uint32_t, int> code_faults_;
    std::vector<event> log_;
    std::function<void(const event&)> hook_;
};

} // namespace tovio_model
