/*
 * wsrm.h - WS-ReliableMessaging: start-up and shut-down of the module (its
 * sequence table and clean-up thread).
 *
 * Callers: server start-up (WSRM_init) and teardown (WSRM_cleanup), on the
 * platform thread.  The pipeline steps come with the module.
 */
#ifndef DROSK_WSRM_H
#define DROSK_WSRM_H

/* 0, or < 0 on failure (start-up then ends with catalog 39). */
int WSRM_init(void);
void WSRM_cleanup(void);

#endif /* DROSK_WSRM_H */
