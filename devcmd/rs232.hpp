#pragma once

// check_rs232: reflects the RS-232 mode of the configuration database in the
// marker file. Returns 0, or -1 when the database cannot be opened.
int check_rs232();

// The same against any database and marker path; sets db_current.
int check_rs232_at(const char* db_path, const char* marker_path);
