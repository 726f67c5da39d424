// Asynchronous answers on the request engine: an outbound request gets its
// addressing headers and waits under its message identifier; a callback
// request hands its message over only when it names that identifier in its
// path and in its wsa:RelatesTo, once; the watchdog ends a waiter whose
// time ran out; a waiter is woken by exactly one of them.
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "droskH.h"

#include "core_fixture.h"
#include "demo_gateway.h"
#include "eventually.h"
#include "headers/wsaddress.h"
#include "tembra.h"
#include "transport/http.h"
#include "ulog_reader.h"
#include "wsa_config.h"
#include "vnxserver.h"

namespace {

using vesk::test::CoreEngine;
using vesk::test::DemoConfig;
using vesk::test::end_sco;
using vesk::test::eventually;
using vesk::test::new_sco;
using vesk::test::UlogCapture;

const char CALLBACK_URL[] = "http://127.0.0.1:18700/wsacb";

class AsyncAnswers : public ::testing::Test {
protected:
    UlogCapture log;
    CoreEngine engine;
    // The instance has a WS-Addressing endpoint, so that the module starts.
    DemoConfig config{"", vesk::test::WSA_OUTBOUND_XML, "", vesk::test::wsa_config_files()};
    cfg_handle *cfg = nullptr;
    // The outbound service as the configuration would give it.
    cfg_endpoint callback{};
    cfg_binding binding{};
    cfg_operation op{};
    cfg_endpoint target{};

    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        ASSERT_TRUE(config.loaded());
        storage_set_take_wait_ms(1); // an empty queue answers at once
        ASSERT_EQ(cfg_attach("demo", 3, 16), 0);
        cfg = cfg_acquire();
        ASSERT_NE(cfg, nullptr);
        srv_cfg_handle = cfg;
        ASSERT_EQ(wsa_init(), 0);
        callback.endpoint = CALLBACK_URL;
        binding.wsa_endpoints = &callback;
        binding.target_ns = "urn:vesk:remote";
        binding.port_type = "RemoteSoapPortType";
        op.name = "QUOTE";
        op.binding = &binding;
        op.wsa_use = 1;
        op.wsa_version = 1;
        op.input.name = "";
        op.input.wsa_action = "";
        target.endpoint = "http://127.0.0.1:9/quote";
    }
    void TearDown() override
    {
        wsa_cleanup();
        srv_cfg_handle = nullptr;
        if (cfg) {
            cfg_release(cfg);
            cfg_detach();
        }
    }
    // An outbound request that was sent and now waits (made long ago when
    // EXPIRED, so that its time has run out): its identifier.
    std::string waiting_request(SCO_Holder **out, bool expired = false)
    {
        SCO_Holder *h = new_sco(SCO_DIR_OUTBOUND);
        EXPECT_NE(h, nullptr);
        SCO *sco = holder_get_sco(h);
        EXPECT_EQ(SCO_engine_attach(h), 0);
        sco->service_def = &op;
        sco->endpoint = &target;
        EXPECT_EQ(wsa_add_request_headers(h), 0);
        if (expired)
            sco->created_sec -= 100000;
        // As a worker runs it: with the holder locked, let go once parked.
        holder_lock(h);
        wsa_after_send(h);
        EXPECT_EQ(sco->event, EV_HIBERNATE);
        holder_unlock(h);
        *out = h;
        return sco->soap->header->wsa__MessageID;
    }
    // A callback request to PATH carrying MESSAGE.
    static SCO_Holder *callback_request(const std::string &path, const std::string &message)
    {
        SCO_Holder *h = new_sco(SCO_DIR_INBOUND);
        SCO *sco = holder_get_sco(h);
        EXPECT_EQ(SCO_engine_attach(h), 0);
        snprintf(sco->soap->path, sizeof sco->soap->path, "%s", path.c_str());
        set_message(sco, message);
        return h;
    }
    static void set_message(SCO *sco, const std::string &message)
    {
        SCO_free_input_chain(sco);
        auto *c = static_cast<InputChunk *>(WS_malloc_any(sizeof(InputChunk)));
        memset(c, 0, sizeof *c);
        c->data = WS_strdup(message.c_str());
        c->length = (int32_t)message.size();
        c->owns = 1;
        sco->in_head = sco->in_tail = c;
        sco->in_total = message.size();
    }
    static std::string answer(const std::string &relates_to)
    {
        return "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Header>"
               "<wsa:RelatesTo xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">" +
               relates_to + "</wsa:RelatesTo></E:Header><E:Body><r>the answer</r></E:Body></E:Envelope>";
    }
    static std::string received(SCO *sco)
    {
        std::string all;
        for (InputChunk *c = sco->in_head; c; c = c->next)
            all.append(c->data + c->offset, (size_t)c->length);
        return all;
    }
};

TEST_F(AsyncAnswers, AnOutboundRequestAsksForItsAnswerAtTheCallbackAddress)
{
    struct Case {
        const char *what;
        const char *target_ns;
        const char *input_name;
        const char *action;
        std::string expected;
    } cases[] = {
        {"derived from namespace, port type and operation", "urn:vesk:remote", "", "",
         "urn:vesk:remote/RemoteSoapPortType/QUOTERequest"},
        {"a namespace that ends with a slash gets no second one", "http://ex.org/", "", "",
         "http://ex.org/RemoteSoapPortType/QUOTERequest"},
        {"the configured input name", "urn:n", "QuoteIn", "", "urn:n/RemoteSoapPortType/QuoteIn"},
        {"the configured action", "urn:n", "QuoteIn", "urn:quote", "urn:quote"},
    };
    for (const Case &k : cases) {
        binding.target_ns = k.target_ns;
        op.input.name = k.input_name;
        op.input.wsa_action = k.action;
        SCO_Holder *h = new_sco(SCO_DIR_OUTBOUND);
        SCO *sco = holder_get_sco(h);
        ASSERT_EQ(SCO_engine_attach(h), 0);
        sco->service_def = &op;
        sco->endpoint = &target;
        ASSERT_EQ(wsa_add_request_headers(h), 0) << k.what;
        const SOAP_ENV__Header *hd = sco->soap->header;
        EXPECT_STREQ(hd->wsa__To, target.endpoint) << k.what;
        EXPECT_EQ(std::string(hd->wsa__ReplyTo->Address),
                  std::string(CALLBACK_URL) + "/wsa_Msg_ID=" + hd->wsa__MessageID)
            << k.what;
        EXPECT_EQ(std::string(hd->wsa__MessageID).rfind("uuid:", 0), 0u) << k.what;
        EXPECT_EQ(hd->wsa__Action, k.expected) << k.what;
        end_sco(h);
    }
}

TEST_F(AsyncAnswers, ACallbackHandsItsMessageOverOnlyWhenItNamesTheWaitingRequest)
{
    SCO_Holder *w = nullptr;
    const std::string id = waiting_request(&w);
    const std::string path = std::string("/wsacb/wsa_Msg_ID=") + id;
    struct Case {
        const char *what;
        std::string path;
        std::string message;
        int event;
    } refused[] = {
        {"no RelatesTo", path,
         "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body><r/></E:Body></E:Envelope>",
         EV_Fail},
        {"a RelatesTo of another request", path, answer("uuid:someone-else"), EV_Fail},
        {"the right RelatesTo under an unknown identifier", "/wsacb/wsa_Msg_ID=uuid:nobody", answer(id), EV_Fail},
        {"no identifier in the path", "/wsacb", answer(id), EV_Fail},
    };
    for (const Case &k : refused) {
        SCO_Holder *c = callback_request(k.path, k.message);
        wsa_receive_reply(c);
        EXPECT_EQ(holder_get_sco(c)->event, k.event) << k.what;
        end_sco(c);
    }
    EXPECT_EQ(SCO_storage->take_head_1(), nullptr) << "the waiting request still waits";

    SCO_Holder *c = callback_request(path, answer(id));
    wsa_receive_reply(c);
    EXPECT_EQ(holder_get_sco(c)->event, EV_OK);
    SCO_Holder *woken = SCO_storage->take_head_1();
    ASSERT_EQ(woken, w);
    SCO *sco = holder_get_sco(w);
    EXPECT_EQ(sco->state, ST_ParseSOAPHeader);
    EXPECT_EQ(sco->event, EV_WAKEUP);
    EXPECT_EQ(received(sco), answer(id)) << "the waiting request reads the callback's message";
    EXPECT_EQ(received(holder_get_sco(c)), "");
    ASSERT_NE(sco->soap, nullptr);
    EXPECT_EQ(sco->soap->user, sco);
    holder_unlock(w);
    end_sco(c);

    // The answer was taken: a second one for the same identifier is not.
    SCO_Holder *again = callback_request(path, answer(id));
    wsa_receive_reply(again);
    EXPECT_EQ(holder_get_sco(again)->event, EV_Fail);
    end_sco(again);
    end_sco(w);
}

TEST_F(AsyncAnswers, TwoRequestsCannotWaitUnderOneIdentifier)
{
    SCO_Holder *w = nullptr;
    waiting_request(&w, true);
    SCO_Holder *twin = new_sco(SCO_DIR_OUTBOUND);
    SCO *sco = holder_get_sco(twin);
    ASSERT_EQ(SCO_engine_attach(twin), 0);
    sco->soap->header = holder_get_sco(w)->soap->header;
    wsa_after_send(twin);
    EXPECT_EQ(sco->event, EV_Fail);
    sco->soap->header = nullptr;
    end_sco(twin);
    // The watchdog ends the first one, whose time has run out.
    SCO_Holder *woken = nullptr;
    ASSERT_TRUE(eventually([&] { return (woken = SCO_storage->take_head_1()) != nullptr; }, 30));
    EXPECT_EQ(woken, w);
    EXPECT_EQ(holder_get_sco(w)->state, ST_Delete);
    holder_unlock(w);
    end_sco(w);
}

// A callback that arrives just as the watchdog ends its waiter: whichever
// takes the waiter out of the table wakes it, never both.
TEST_F(AsyncAnswers, ACallbackRacingTheWatchdogWakesTheWaiterOnce)
{
    for (int round = 0; round < 50; round++) {
        SCO_Holder *w = nullptr;
        SCO_Holder *c = callback_request("/wsacb/wsa_Msg_ID=", "");
        const std::string id = waiting_request(&w, true);
        snprintf(holder_get_sco(c)->soap->path, sizeof holder_get_sco(c)->soap->path, "/wsacb/wsa_Msg_ID=%s",
                 id.c_str());
        set_message(holder_get_sco(c), answer(id));
        std::thread t([c] { wsa_receive_reply(c); });
        SCO_Holder *woken = nullptr;
        ASSERT_TRUE(eventually([&] { return (woken = SCO_storage->take_head_1()) != nullptr; }, 30));
        t.join();
        EXPECT_EQ(woken, w);
        const int state = holder_get_sco(w)->state;
        EXPECT_TRUE(state == ST_Delete || state == ST_ParseSOAPHeader) << state;
        // A callback that came too late waits its turn again until the
        // request it named is gone.
        EXPECT_EQ(holder_get_sco(c)->event, state == ST_ParseSOAPHeader ? EV_OK : EV_SLEEP) << round;
        holder_unlock(w);
        EXPECT_EQ(SCO_storage->take_head_1(), nullptr) << "woken once";
        end_sco(c);
        end_sco(w);
    }
}

} // namespace
