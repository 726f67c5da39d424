/*
 * plugin.h - plug-in libraries: loading the libraries the configuration
 * names, binding their implementations to the registry's interfaces
 * (wspi.h) through their entry points, and unloading them again.
 *
 * A library answers, optionally, "_ws_pi_get_Id_and_Names" (';'-separated
 * interface ids and implementation names, bound pairwise), and for each
 * implementation "_ws_pi_init_<interface>_<name>" (parameters, out private
 * data), "_ws_pi_set_vtbl_<interface>_<name>" (operation table) and
 * "_ws_pi_exit_<interface>_<name>" (private data), each 0 for success.
 * A configured implementation goes before the built-in of its interface.
 * A library is loaded once however many entries name it, and unloaded when
 * its last implementation is removed.
 *
 * Callers: the module table (ws_pi_load_configured), ws_pi_cleanup.
 * Locks: none (start-up and shut-down only, on the platform thread).
 */
#ifndef DROSK_PLUGIN_H
#define DROSK_PLUGIN_H

#include "wspi.h"

/* Binds the plug-ins of the start-up configuration: 0 (also when it names
 * none, or a library cannot be found or loaded, which is logged and
 * skipped), -1 when a library's entry points fail. */
int ws_pi_load_configured(void);
/* Binds IMPL (its library loaded) to its interface: 0 or -1. */
int ws_pi_load_implementation(ws_pi_impl *impl);
/* Unlinks IMPL from IFACE, calls its exit entry point and releases its
 * library: IMPL (for the caller to free), or null. */
ws_pi_impl *ws_pi_remove_implementation(ws_pi_interface *iface, ws_pi_impl *impl);
/* One implementation fewer uses LIB: at none it is unloaded and freed. */
void ws_pi_release_library(ws_pi_library *lib);
/* The loaded library of PATH, or null. */
ws_pi_library *ws_pi_find_library(const char *path);
/* Unloads what is left of the library cache and frees it. */
void ws_pi_library_cache_free(void);

#endif /* DROSK_PLUGIN_H */
