#pragma once

#include "db_fixture.hpp"

#include <string>
#include <vector>

namespace local_test {

// One row of serial_config_table; nullptr stands for SQL NULL.
struct serial_row {
    const char* serial_type;
    const char* rs232_mode;
};

inline bool make_serial_db(const std::string& path, const std::vector<serial_row>& rows)
{
    std::string sql = "create table serial_config_table(id integer primary key, serial_type, rs232_mode);";
    for (const auto& r : rows) {
        sql += "insert into serial_config_table(serial_type, rs232_mode) values(";
        sql += r.serial_type ? r.serial_type : "NULL";
        sql += ", ";
        sql += r.rs232_mode ? r.rs232_mode : "NULL";
        sql += ");";
    }
    return make_db(path, sql);
}

// Marker states a case can start from or end in.
enum class marker { absent, fresh, kept };

struct rs232_case {
    const char* what;
    std::vector<serial_row> rows;
    bool marker_after; // for a case that starts with and without a marker
};

inline const std::vector<rs232_case>& rs232_cases()
{
    static const std::vector<rs232_case> cases = {
        {"mode 1", {{"1", "1"}}, false},
        {"mode 0", {{"1", "0"}}, true},
        {"mode 2", {{"1", "2"}}, true},
        {"1 then 0", {{"1", "1"}, {"1", "0"}}, true},
        {"0 then 1", {{"1", "0"}, {"1", "1"}}, false},
        {"257", {{"1", "257"}}, false},
        {"no matching row", {{"2", "1"}, {"0", "1"}}, true},
        {"all NULL", {{"1", nullptr}, {"1", nullptr}}, true},
        {"NULL keeps 1", {{"1", "1"}, {"1", nullptr}}, false},
        {"text 1 is not the number 1", {{"'1'", "'1'"}}, true},
        {"other types ignored", {{"2", "0"}, {"1", "1"}, {"3", "0"}}, false},
    };
    return cases;
}

} // namespace local_test
