int periphtest_placeholder() { return 0; }
