/*
 * drosk_main.cpp - the entry point of the drosk program (and of its
 * console-mode link zevozizu): everything happens in the platform's server
 * frame, which calls back into the server frame of the gateway with the
 * program's module table, once every layer has registered with the core.
 */
#include "drosk_modules.h"

// Read by jemalloc, which release builds link, when it starts: freed pages
// go back to the system within a second instead of ten, so that a burst of
// connections that has closed leaves no resident memory behind for long.
// Immediate return would cost about one madvise every two requests.  The
// allocator returns pages only while it is called, unless a thread of its
// own does it: after the last connection of a burst has closed nothing may
// call it again for hours, so one such thread serves every arena.  Each
// request takes a 64 KiB session arena (with its block header, exactly
// the 64 KiB size class), often made by one worker and freed by another:
// the thread caches hold that class too, so that neither end takes the
// arena's lock for it.
extern "C" {
extern const char *malloc_conf;
const char *malloc_conf =
    "dirty_decay_ms:1000,muzzy_decay_ms:0,background_thread:true,max_background_threads:1,tcache_max:65536";
}

int main(int argc, char **argv)
{
    if (drosk_layers_register() != 0)
        return 1;
    server_use_modules(drosk_modules, drosk_module_count);
    return drosk_main(argc, argv);
}
