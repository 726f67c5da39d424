/*
 * drosk_main.cpp - the entry point of the drosk program (and of its
 * console-mode link zevozizu): everything happens in the platform's server
 * frame, which calls back into the server frame of the gateway.
 */
#include "vnxserver.h"

int main(int argc, char **argv)
{
    return drosk_main(argc, argv);
}
