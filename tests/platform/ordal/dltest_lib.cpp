// Loaded by the dynamic-loading tests.
extern "C" int vnx_dltest_answer(void)
{
    return 42;
}
