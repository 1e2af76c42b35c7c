// A station: left running, it updates every supported device once per
// insertion. An insertion is a device, known by its identity, that appears;
// its own restart after the update belongs to it; pulled out and plugged in
// again, it is a new one. Each insertion runs a device session on a thread of
// its own, and ends in one result that the front end records.
//
// The front end's thread calls Look() every 100 ms or so: it hands over the
// insertions that ended (in the order they ended), starts one for each
// device that appeared, and forgets the devices that went. Everything the
// sessions say comes through the listener, on their own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/clock.h"
#include "device/diagnostics.h"
#include "session/device_filter.h"
#include "session/device_session.h"
#include "session/device_survey.h"

namespace tolv {

// What became of one insertion.
struct InsertionEnd {
    std::size_t number = 0;  // from 1, in the order of arrival
    std::size_t row = 0;     // the row (port) it was on
    std::string identity;
    std::string location;
    std::string serial;
    std::int32_t kind = 0;
    int imageId = 0;  // the image sent, or 0 when none was
    std::string imageSha256;
    SessionResult result;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
};

class StationListener {
public:
    virtual ~StationListener() = default;
    // A row for a port (or a device without one), first seen now.
    virtual void RowAdded(std::size_t /*row*/, const std::string& /*label*/) {}
    // A device outside the ports the station serves, once.
    virtual void Ignored(const SurveyedDevice& /*device*/) {}
    virtual void Arrived(std::size_t /*row*/, std::size_t /*number*/, const SurveyedDevice& /*device*/) {}
    // A session's events, on its thread.
    virtual void Line(std::size_t /*row*/, const std::string& /*text*/) {}
    virtual void Progress(std::size_t /*row*/, int /*percent*/, std::uint32_t /*sent*/, std::uint32_t /*total*/) {}
    virtual void Message(std::size_t /*row*/, const std::string& /*text*/) {}
    virtual void Error(std::size_t /*row*/, const std::string& /*text*/) {}
    virtual void Found(std::size_t /*row*/, const DeviceFacts& /*facts*/) {}
    virtual void Back(std::size_t /*row*/, const DeviceFacts& /*facts*/) {}
    virtual void Lost(std::size_t /*row*/) {}
    // On the thread that calls Look or Finish, in the order they ended.
    virtual void Ended(const InsertionEnd& /*end*/) {}
    // The device of an insertion that ended has gone (on the same thread).
    virtual void Left(std::size_t /*row*/) {}
};

struct StationOptions {
    // Only devices at these locations, rows in this order; empty: every one.
    std::vector<std::string> ports;
    std::size_t jobs = 0;  // downloads at once; 0: no limit
    double rebootTimeoutSeconds = 30;
    std::function<StopLevel()> stop;
    // Counted while a download runs, and from its start to its session's end.
    std::atomic<int>* downloading = nullptr;
    std::atomic<int>* busy = nullptr;
    // Words for an interface that may be ours but cannot be read.
    std::function<std::string(const InterfaceSurvey&)> verdictText;
    // Around a restart: a node may refuse us for a moment then.
    std::function<void(bool)> holdOpenFailures;
    // A simulated device's monitor can be woken when the station ends.
    bool simulated = false;
    // Asked before each new device is taken; false: none is (its record
    // could not be kept), and the stop is expected to say so.
    std::function<bool()> readyForNext;
};

class Station {
public:
    // `platform` is what the station searches; `base`, at or under it, is
    // where each insertion narrows the search to its device.
    Station(HidPlatform& platform, HidPlatform* base, Clock& clock, DiagnosticSink& diagnostics,
            std::uint16_t supportedVendorId, StationListener& listener, StationOptions options);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Hands over what ended and, unless a stop was asked, takes the devices
    // that arrived.
    void Look();
    // Any thread: the sessions look at the stop and the turns again.
    void WakeAll();
    // Insertions whose sessions still run.
    std::size_t Running() const;
    // After a stop: waits for the running insertions and hands them over.
    void Finish();
    // Threads of finished insertions still kept (their devices are present).
    std::size_t Kept() const;

private:
    struct Insertion;

    std::size_t RowFor(const SurveyedDevice& device);
    void Start(const SurveyedDevice& device, std::size_t row);
    void HandOverEnded();
    bool TakeTurn();
    void GiveTurn();

    HidPlatform& platform_;
    HidPlatform* base_;
    Clock& clock_;
    DiagnosticSink& diagnostics_;
    const std::uint16_t supportedVendorId_;
    StationListener& listener_;
    const StationOptions options_;

    std::vector<std::string> rows_;
    std::set<std::string> ignored_;
    std::size_t arrivals_ = 0;
    // By the key of the device (its identity, or its path when it has none):
    // the insertion running or ended while the device stays.
    std::map<std::string, std::unique_ptr<Insertion>> present_;
    // Ended insertions whose devices went, kept until their monitors return.
    std::vector<std::unique_ptr<Insertion>> leaving_;

    mutable std::mutex mutex_;
    std::size_t turnsTaken_ = 0;
    std::vector<Insertion*> ended_;      // in the order they ended, not yet handed over
    std::vector<DeviceSession*> live_;  // sessions running now, to wake
};

}  // namespace tolv
