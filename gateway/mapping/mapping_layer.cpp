/*
 * mapping_layer.cpp - what the core calls of the message mapping layer, in
 * one table (core/mapping_ops.h), handed to the core at start-up by
 * mapping_layer_register.
 */
#include "mapping_ops.h"

#include "REST.h"
#include "datamappinghandler.h"
#include "gdom.h"
#include "gdomt_mradt_deal.h"

namespace {

const drosk_mapping_ops mapping_layer_ops = {
    .gdom_first = gdom_first,
    .gdom_next = gdom_next,
    .gdom_restore_leading_blanks = gdom_restore_leading_blanks,
    .gdomt_mradt_resolve = gdomt_mradt_resolve,
    .metadata_json_templates = metadata_json_templates,
};

} // namespace

int mapping_layer_register(void)
{
    return mapping_ops_set(&mapping_layer_ops);
}
