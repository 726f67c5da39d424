/*
 * drosk_main.cpp - the entry point of the drosk program (and of its
 * console-mode link zevozizu): everything happens in the platform's server
 * frame, which calls back into the server frame of the gateway with the
 * program's module table.
 */
#include "drosk_modules.h"

int main(int argc, char **argv)
{
    server_use_modules(drosk_modules, drosk_module_count);
    return drosk_main(argc, argv);
}
