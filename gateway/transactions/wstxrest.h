/*
 * wstxrest.h - the REST transaction participant as the request pipeline
 * sees it: bearer-token authorisation of REST requests and the
 * participant's callback resource.
 *
 * Callers: the REST authorisation step (checkMarvoAuth) and the HTTP
 * dispatch (wstx_rest_callback), on the worker that holds the request.
 */
#ifndef DROSK_WSTXREST_H
#define DROSK_WSTXREST_H

struct SCO_Holder;

/* 0 when TOKEN (a bearer token) is accepted and mapped to a platform user
 * for the request; non-zero otherwise. */
int checkMarvoAuth(struct SCO_Holder *holder, const char *token);
/* Serves a transaction-participant callback and writes its whole reply on
 * the request's connection (403 or 404 when refused). */
void wstx_rest_callback(struct SCO_Holder *holder);

#endif /* DROSK_WSTXREST_H */
