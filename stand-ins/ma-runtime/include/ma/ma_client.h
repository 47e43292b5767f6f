/* The agent runtime's client interface: the calls epo-notifier makes to hand events and product
 * properties to the management agent of the host. This build's runtime (ma_client.so) records
 * every sent event bag and every property collection as one JSON object per line in a journal
 * file instead of delivering them to a management server (see stand-ins/ma-runtime/README.md).
 *
 * Conventions of every call:
 * - the result is MA_OK (0) on success, any other value is an error code;
 * - objects are opaque handles created by a *_create call and freed by the matching release;
 * - adding a variant (a field of a bag or event, a property) copies its value: the caller still
 *   owns the variant and releases it; a NULL variant means "no value";
 * - ma_event_bag_add_event keeps its own reference to the event: the caller releases its event
 *   after adding it; ma_event_bag_send does not consume the bag;
 * - texts are UTF-8; wide texts (wchar_t, UTF-32 here) are converted to UTF-8 when the variant is
 *   made; text that is not valid UTF-8 is stored with U+FFFD in place of each bad sequence. */
#ifndef QF_MA_CLIENT_H
#define QF_MA_CLIENT_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MA_API __attribute__((visibility("default")))

typedef int ma_error_t;

/* Result codes. */
#define MA_OK 0
#define MA_ERROR_INVALIDARG 1      /* a NULL handle or text, a severity outside 0..4 */
#define MA_ERROR_OUTOFMEMORY 2
#define MA_ERROR_NOT_STARTED 10    /* sending through a client that is not started */
#define MA_ERROR_IO 11             /* the journal could not be written */
#define MA_ERROR_NOT_SUPPORTED 705 /* the runtime does not provide the function (used by loaders) */

/* Length argument of the variant makers for a zero-terminated text. */
#define MA_ZERO_TERMINATED ((size_t)-1)

typedef struct ma_client_s ma_client_t;
typedef struct ma_event_bag_s ma_event_bag_t;
typedef struct ma_event_s ma_event_t;
typedef struct ma_variant_s ma_variant_t;
typedef struct ma_property_bag_s ma_property_bag_t;

/* Client life cycle: create for a product id, start once, stop once at the end, release. */
MA_API ma_error_t ma_client_create(const char* product_id, ma_client_t** client);
MA_API ma_error_t ma_client_start(ma_client_t* client);
MA_API ma_error_t ma_client_stop(ma_client_t* client);
MA_API ma_error_t ma_client_release(ma_client_t* client);

/* Event bags: one bag carries common fields and any number of events; sending queues it. */
MA_API ma_error_t ma_event_bag_create(ma_client_t* client, const char* product_id, ma_event_bag_t** bag);
MA_API ma_error_t ma_event_bag_set_product_version(ma_event_bag_t* bag, const char* version);
MA_API ma_error_t ma_event_bag_set_product_family(ma_event_bag_t* bag, const char* family);
MA_API ma_error_t ma_event_bag_add_common_field(ma_event_bag_t* bag, const char* name, const ma_variant_t* value);
MA_API ma_error_t ma_event_bag_add_event(ma_event_bag_t* bag, ma_event_t* event);
MA_API ma_error_t ma_event_bag_send(ma_event_bag_t* bag);
MA_API ma_error_t ma_event_bag_release(ma_event_bag_t* bag);

/* Events: an id and a severity from 0 (information) to 4 (critical), and named fields. */
MA_API ma_error_t ma_event_create(ma_client_t* client, uint32_t event_id, int severity, ma_event_t** event);
MA_API ma_error_t ma_event_add_common_field(ma_event_t* event, const char* name, const ma_variant_t* value);
MA_API ma_error_t ma_event_release(ma_event_t* event);

/* String variants; length in characters, or MA_ZERO_TERMINATED. */
MA_API ma_error_t ma_variant_create_from_string(const char* text, size_t length, ma_variant_t** variant);
MA_API ma_error_t ma_variant_create_from_wstring(const wchar_t* text, size_t length, ma_variant_t** variant);
MA_API ma_error_t ma_variant_release(ma_variant_t* variant);

/* Product properties. The agent calls the provider whenever it collects properties, on a thread
 * of its own; the provider adds its properties to the bag and returns 0, or an error code. One
 * provider per product id and client; a second registration replaces the first. */
typedef ma_error_t (*ma_property_provider_cb)(ma_client_t* client, const char* product_id,
                                               ma_property_bag_t* bag, void* user_data);
MA_API ma_error_t ma_property_register_provider_callback(ma_client_t* client, const char* product_id,
                                                         ma_property_provider_cb callback, void* user_data);
MA_API ma_error_t ma_property_bag_add_property(ma_property_bag_t* bag, const char* section, const char* name,
                                               const ma_variant_t* value);

/* Of this runtime only: asks the agent's thread for a property collection now and waits until it
 * has been recorded; the provider's result, or MA_ERROR_INVALIDARG when no provider is
 * registered, or MA_ERROR_NOT_STARTED when the client is not started. */
MA_API ma_error_t ma_stub_collect_properties(ma_client_t* client);
/* Of this runtime only: the journal file the client writes to (valid while the client lives). */
MA_API const char* ma_stub_journal_path(const ma_client_t* client);

#ifdef __cplusplus
}
#endif

#endif /* QF_MA_CLIENT_H */
