// The floor of every start: the loader and the C library's own set-up.
int main(void)
{
    return 0;
}
