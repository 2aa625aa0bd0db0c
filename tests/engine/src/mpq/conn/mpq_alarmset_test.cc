/*
 * Tests for the alarm set. With no alarms set, mintime returns 0; otherwise it reports the
 * earliest deadline, and on a tie the alarm that ring_expired would ring first. ring_expired rings
 * only alarms whose deadline is strictly before now, in id order, and unsets each one. An alarm
 * that a handler arms during a ring waits for the next call, even if its deadline has already
 * passed.
 */
#include "mpq/conn/mpq_alarmset.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Rung {
    std::vector<int> ids;
    mpq_alarmset *alset;
};

// Each rung id is appended to the log. The AL_PING handler arms AL_IDLE 100 before now, so the
// test can check that an alarm armed during a ring is not rung in that same pass.
void Record(enum alarm_id id, void *ctx, uint64_t, uint64_t now) {
    Rung *r = static_cast<Rung *>(ctx);
    r->ids.push_back(id);
    if (id == AL_PING) mpq_alarmset_set(r->alset, AL_IDLE, now - 100);  // due, but next call
}

TEST(AlarmsetTest, MintimeReportsEarliestLowestId) {
    mpq_alarmset as;
    mpq_alarmset_init(&as, nullptr);
    enum alarm_id id = AL_HANDSHAKE;
    EXPECT_EQ(0u, mpq_alarmset_mintime(&as, &id));
    mpq_alarmset_set(&as, AL_IDLE, 500);
    mpq_alarmset_set(&as, AL_PING, 500);
    mpq_alarmset_set(&as, AL_AUTO_TIMEOUT, 900);
    // AL_IDLE and AL_PING are both due at 500; AL_PING is reported, which matches the order in
    // which the next test sees them rung.
    EXPECT_EQ(500u, mpq_alarmset_mintime(&as, &id));
    EXPECT_EQ(AL_PING, id);
    mpq_alarmset_unset(&as, AL_PING);
    mpq_alarmset_unset(&as, AL_IDLE);
    EXPECT_EQ(900u, mpq_alarmset_mintime(&as, &id));
    EXPECT_EQ(AL_AUTO_TIMEOUT, id);
}

TEST(AlarmsetTest, RingsDueAlarmsInIdOrderOnce) {
    mpq_alarmset as;
    mpq_alarmset_init(&as, nullptr);
    Rung r{{}, &as};
    for (int i = 0; i < MAX_MPQ_ALARMS; ++i)
        mpq_alarmset_init_alarm(&as, (enum alarm_id)i, Record, &r);
    mpq_alarmset_set(&as, AL_ACK_APP, 100);
    mpq_alarmset_set(&as, AL_PING, 100);
    mpq_alarmset_set(&as, AL_RETX_APP, 1000);  // equal to now: not yet
    // At now = 1000, AL_ACK_APP and AL_PING (due at 100) ring. AL_RETX_APP, due at exactly 1000,
    // does not; at 1001 it does.
    mpq_alarmset_ring_expired(&as, 1000);
    EXPECT_EQ((std::vector<int>{AL_PING, AL_ACK_APP}), r.ids);
    EXPECT_FALSE(mpq_alarmset_is_set(&as, AL_PING));
    EXPECT_TRUE(mpq_alarmset_is_set(&as, AL_RETX_APP));
    EXPECT_TRUE(mpq_alarmset_is_set(&as, AL_IDLE)) << "armed by a handler, rings next time";
    mpq_alarmset_ring_expired(&as, 1001);
    EXPECT_EQ((std::vector<int>{AL_PING, AL_ACK_APP, AL_RETX_APP, AL_IDLE}), r.ids);
}

}  // namespace
