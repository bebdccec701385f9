#pragma once

// taskShow: thread listing from /proc. Returns 0.
int taskShow();
