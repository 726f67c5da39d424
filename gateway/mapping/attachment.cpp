/*
 * attachment.cpp - binary attachments (see attachment.h).
 */
#include "attachment.h"

#include "scostore.h"
#include "stdsoap2.h"

const char *attachment_read_carray(const char *reference, dm_binary *, DataMappingContext *ctx, SCO *sco)
{
    // A message without MIME parts cannot hold the part a reference names.
    if (!sco || !sco->soap || !sco->soap->mime.list)
        return dm_error(ctx, 1026, reference ? reference : "");
    return dm_error(ctx, 1090, "Reading MIME attachments");
}

const char *attachment_write_carray(gdom_element *, const dm_binary *, DataMappingContext *ctx, SCO *)
{
    return dm_error(ctx, 1090, "Writing MIME attachments");
}
