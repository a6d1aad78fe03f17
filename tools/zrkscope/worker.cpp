/*
 * Runs driver calls as queued jobs, one at a time in the order posted. The public methods only
 * queue a lambda and return; run() takes each job, runs it without the lock and posts its Outcome
 * to the window. mutex_ guards the queue and the two flags that wake and describe the thread.
 * Commands go through inCommandMode(), which restarts the stream after them.
 */
#include "worker.h"

#include "intake.h"
#include "text.h"

namespace scope {

std::wstring calibrationText(const Calibration &c) {
  auto one = [](const wchar_t *name, intptr_t rc, float v) {
    return rc == ZRK_OK ? std::wstring(name) + L" " + number(v)
                        : std::wstring(name) + L" not read (" + resultText(rc) + L")";
  };
  return one(L"gain", c.gainResult, c.gain) + L", " + one(L"offset", c.offsetResult, c.offset);
}

void Worker::start() {
  // Still true after an earlier stop(), which would end the new thread as soon as its queue was
  // empty.
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void Worker::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for every queued job, so it can block for as long as the device does. A thread never
  // started or already joined is skipped, so the destructor may call this again.
  if (thread_.joinable()) thread_.join();
}

bool Worker::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The job being run has already left the queue, so an empty queue alone does not mean idle.
  return running_ || !jobs_.empty();
}

void Worker::post(std::function<Outcome()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

void Worker::run() {
  for (;;) {
    std::function<Outcome()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Being asked to stop does not end the loop while jobs remain, so a queued CLOSEPORT still
      // runs.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
    }
    // Runs without the lock, so that post() and busy() do not wait for the device. running_ is
    // cleared before the message goes out, so the window does not find this job still counted as
    // busy.
    Outcome *outcome = new Outcome(job());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
    }
    // Once posted, the outcome belongs to the window; if posting fails, it has to be deleted here.
    if (!PostMessageW(window_, WM_APP_OUTCOME, 0, reinterpret_cast<LPARAM>(outcome))) delete outcome;
  }
}

std::wstring Worker::inCommandMode(const std::function<std::wstring()> &body) {
  driver_.COMMANDMODE();
  std::wstring text = body();
  // Sent whether or not the body's commands worked. A failure is added to the text only; the
  // outcome's result stays that of the body.
  const intptr_t rst = driver_.EXECUTECOMMAND(L"RST");
  if (rst != ZRK_OK) text += L"; RST (restarts the stream): " + resultText(rst);
  return text;
}

Calibration Worker::readGainOffset() {
  Calibration c;
  c.gainResult = driver_.READCOMMAND(L"GAIN", &c.gain);
  c.offsetResult = driver_.READCOMMAND(L"OFFS", &c.offset);
  return c;
}

void Worker::open(bool queueMode) {
  post([this, queueMode] {
    Outcome o(Outcome::Opened);
    if (queueMode) {
      // 0: the driver's default capacity, at least a minute at line rate.
      o.result = driver_.SETQUEUEMODE(0);
      if (o.result != ZRK_OK) {
        o.text = L"SETQUEUEMODE: " + resultText(o.result);
        return o;
      }
    } else {
      // Either delivery mode is set up before OPENPORT, so that it is in place when samples begin
      // to arrive.
      driver_.INITIALISE(onSample);
      driver_.SETCROSSTHREADCALLBACK();
    }
    o.result = driver_.OPENPORT();
    o.text = L"OPENPORT: " + resultText(o.result);
    if (o.result != ZRK_OK) {
      driver_.CLOSEPORT();  // what the failed attempt left open, before the next
      return o;
    }
    // The body hands back the OPENPORT text, to which a failed RST may be added. A failed
    // calibration read leaves o.result at ZRK_OK, as the port is open.
    o.text = inCommandMode([&] {
      o.calibration = readGainOffset();
      o.calibrationValid = true;
      return o.text;
    });
    return o;
  });
}

void Worker::command(const std::wstring &text) {
  // The text is copied because the job runs after the caller has returned. The inner lambda can
  // hold references, as inCommandMode() calls it before returning.
  post([this, text] {
    Outcome o(Outcome::Command);
    o.text = inCommandMode([&] {
      std::wstring line = text + L": ";
      // "GAIN?" reads GAIN; a lone "?" has no name before it and is sent as a command.
      if (text.size() > 1 && text.back() == L'?') {
        float value = 0;
        const std::wstring name = text.substr(0, text.size() - 1);
        o.result = driver_.READCOMMAND(name.c_str(), &value);
        line += resultText(o.result);
        if (o.result == ZRK_OK) line += L", value " + number(value);
      } else {
        o.result = driver_.EXECUTECOMMAND(text.c_str());
        line += resultText(o.result);
      }
      return line;
    });
    return o;
  });
}

void Worker::readCalibration(bool reopened) {
  post([this, reopened] {
    Outcome o(reopened ? Outcome::Reopened : Outcome::CalibrationRead);
    o.text = inCommandMode([&] {
      o.calibration = readGainOffset();
      // Set even if a read failed: gainResult and offsetResult tell which value counts.
      o.calibrationValid = true;
      o.result = o.calibration.gainResult != ZRK_OK ? o.calibration.gainResult : o.calibration.offsetResult;
      return (reopened ? L"devices reopened, calibration: " : L"read: ") + calibrationText(o.calibration);
    });
    return o;
  });
}

void Worker::writeCalibration(float gain, float offset) {
  post([this, gain, offset] {
    Outcome o(Outcome::CalibrationWritten);
    o.text = inCommandMode([&] {
      const intptr_t g = driver_.WRITECOMMAND(L"GAIN", gain);
      const intptr_t f = driver_.WRITECOMMAND(L"OFFS", offset);
      // OFFS is written even when GAIN failed; the first failure becomes the result, and the text
      // shows both.
      o.result = g != ZRK_OK ? g : f;
      return L"GAIN=" + number(gain) + L": " + resultText(g) + L"; OFFS=" + number(offset) + L": " + resultText(f) +
             L" (ConfigCal makes the driver use them)";
    });
    return o;
  });
}

// CONFIGCAL reloads the driver's scaling from the device; reading GAIN and
// OFFS afterwards shows what the samples are now scaled with.
void Worker::configCal() {
  post([this] {
    Outcome o(Outcome::Configured);
    o.text = inCommandMode([&] {
      o.result = driver_.CONFIGCAL();
      // After a failure calibrationValid stays false, so the outcome carries no new values.
      if (o.result == ZRK_OK) {
        o.calibration = readGainOffset();
        o.calibrationValid = true;
      }
      return L"CONFIGCAL: " + resultText(o.result);
    });
    return o;
  });
}

void Worker::close() {
  post([this] {
    Outcome o(Outcome::Closed);
    o.result = driver_.CLOSEPORT();
    o.text = L"CLOSEPORT: " + resultText(o.result);
    return o;
  });
}

}  // namespace scope
