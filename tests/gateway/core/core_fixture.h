/*
 * core_fixture.h - what the request-engine tests share: an engine set up as
 * start-up would (instance record, module registry, SCO storage) and torn
 * down as shut-down would, plus small helpers to make and end SCOs.
 */
#ifndef VESK_TEST_CORE_FIXTURE_H
#define VESK_TEST_CORE_FIXTURE_H

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "FSM.h"
#include "drosktrace.h"
#include "eventually.h"
#include "handler.h"
#include "sco.h"
#include "scostore.h"
#include "ulog_reader.h"
#include "vnxserver.h"
#include "workers.h"

namespace vesk::test {

// The engine as start-up leaves it, with WORKERS as the pool size.
class CoreEngine {
public:
    explicit CoreEngine(int workers = 4)
    {
        instance_.workers = static_cast<int16_t>(workers);
        srv_instance = &instance_;
        ok_ = module_registry_init() == 0 && SCO_storage_init() == 0;
    }
    ~CoreEngine()
    {
        worker_pool_destroy();
        handler_unregister_all();
        SCO_storage_destroy();
        module_registry_destroy();
        srv_instance = nullptr;
        srv_instance_id[0] = '\0';
        drosk_trace_set_level(0);
        storage_set_take_wait_ms(3000);
        worker_pool_set_retire_after(2000);
        SCO_set_output_limit(0x7FFFFFFF);
    }
    CoreEngine(const CoreEngine &) = delete;
    CoreEngine &operator=(const CoreEngine &) = delete;
    bool ok() const { return ok_; }

private:
    instance_config instance_{};
    bool ok_ = false;
};

// A fresh SCO in a holder, as a creator makes it (not locked, not queued).
inline SCO_Holder *new_sco(int direction = SCO_DIR_INBOUND)
{
    SCO_Holder *h = SCO_holder_alloc();
    if (!h)
        return nullptr;
    if (SCO_init(holder_get_sco(h)) != 0) {
        SCO_holder_release(h);
        return nullptr;
    }
    holder_get_sco(h)->direction = direction;
    return h;
}

// Ends an SCO that is not on the queue and not locked.
inline void end_sco(SCO_Holder *h)
{
    SCO_cleanup(holder_get_sco(h));
    SCO_holder_release(h);
}

// A test with the engine up, the user log captured and one fresh inbound
// SCO, ended after the test unless the test ended it.
class OneSCO : public ::testing::Test {
protected:
    UlogCapture log;
    CoreEngine engine;
    SCO_Holder *h = nullptr;
    SCO *sco = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        before_sco();
        h = new_sco();
        ASSERT_NE(h, nullptr);
        sco = holder_get_sco(h);
    }
    // What a test sets up in the engine before its SCO is made.
    virtual void before_sco() {}
    void TearDown() override
    {
        if (h && holder_in_use(h))
            end_sco(h);
    }
};

} // namespace vesk::test

#endif
