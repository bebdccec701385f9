/* A libsqlite3.so.0 that has sqlite3_open and nothing else: the loader must
   refuse it in one line. */
int sqlite3_open(const char* path, void** db)
{
    (void)path;
    *db = 0;
    return 1;
}
