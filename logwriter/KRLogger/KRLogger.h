// KRLogger: the object-level front of the log writer, used by the log
// plug-in's own code. It holds the writer's settings, opens the one
// process-wide appender with them, filters lines by level, and turns each
// line into a record (or hands it to a delegate instead). Every method may
// be called from any thread; the front keeps no lock of its own, and the
// appender's level and console switch are process-wide (the last call wins).
// A logger closes the appender when the application's will-terminate
// notification is posted (zvacc::zvApplicationWillTerminate, or normal exit).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "../tamsel/comm/quiller/quiller.h"

class KRLogger;

// One line handed to a delegate instead of the day files.
class ZV_LW_EXPORT KRLog {
  public:
    KRLog(unsigned logLevel, const std::string& tag, const std::string& logInfo);
    KRLog(unsigned logLevel, const std::string& fileName, int lineNumber,
          const std::string& function, const std::string& tag, const std::string& message);

    unsigned logLevel() const { return logLevel_; }
    const std::string& tag() const { return tag_; }
    const std::string& logDescription() const { return logDescription_; }
    void setLogDescription(const std::string& text) { logDescription_ = text; }

  private:
    unsigned logLevel_;
    std::string tag_;
    std::string logDescription_;
};

class ZV_LW_EXPORT KRLoggerDelegate {
  public:
    virtual ~KRLoggerDelegate() = default;
    virtual bool canProcessLogsForLogger(KRLogger& logger) = 0;
    virtual void loggerDidReceiveLog(KRLogger& logger, const KRLog& log) = 0;
};

class ZV_LW_EXPORT KRLogger {
  public:
    // Level 2 (Info), console on, default folder, name and key, 259200 s.
    KRLogger();
    // An empty pubKey takes the default key; a key that is not a point on
    // secp256k1 is refused (keyAccepted() false) and the default key is
    // used instead.
    KRLogger(unsigned logLevel, bool consoleEnabled, const std::string& logPath,
             const std::string& fileName, long expiredSeconds, const std::string& pubKey);
    ~KRLogger();
    KRLogger(const KRLogger&) = delete;
    KRLogger& operator=(const KRLogger&) = delete;

    // The logger made last, or nullptr once it is gone.
    static KRLogger* currentLogger();
    // Public key (128 hex digits, X then Y of a point on secp256k1) used
    // when a logger is given none. Starts as the built-in key; hosts set
    // their own. A key that is not such a point is refused: false, and the
    // default stays as it was.
    static std::string defaultPublicKey();
    static bool setDefaultPublicKey(const std::string& key);
    // The argument, or the user's Documents folder + "/krlogger" when empty.
    static std::string getValidLogPath(const std::string& path);
    static const char* levelName(unsigned level);

    unsigned logLevel() const { return logLevel_; }
    bool consoleEnabled() const { return consoleEnabled_; }
    const std::string& logPath() const { return logPath_; }
    const std::string& fileName() const { return fileName_; }
    long expiredSeconds() const { return expiredSeconds_; }
    std::shared_ptr<KRLoggerDelegate> delegate() const;
    // An empty (or expired) delegate leaves the previous one in place.
    void setDelegate(const std::weak_ptr<KRLoggerDelegate>& delegate);

    void setupQuill();
    void destroyQuill();
    void flushToFile();
    void flushToFileSync();

    void logWithLogLevel(unsigned level, const std::string& tag, const std::string& logInfo);
    void logWithLogLevel(unsigned level, const char* fileName, int lineNumber, const char* function,
                         const std::string& tag, const char* format, ...)
        __attribute__((format(printf, 7, 8)));

    void setLogLevel(unsigned level);
    void setConsoleEnabled(bool enabled);
    void reset();
    // False when pubKey was refused: the logger keeps the key it had.
    bool resetWithLogPath(const std::string& logPath, const std::string& filename,
                          const std::string& pubKey);
    // Whether the key given to the constructor or to the last
    // resetWithLogPath was taken (an empty one, meaning the default, is).
    bool keyAccepted() const { return keyAccepted_; }
    void close();
    void open();

  private:
    std::shared_ptr<KRLoggerDelegate> LiveDelegate();

    unsigned logLevel_;
    bool consoleEnabled_;
    std::string logPath_;
    std::string fileName_;
    long expiredSeconds_;
    bool keyAccepted_ = true;
    std::string pubKey_;
    uint64_t terminate_observer_ = 0;
    mutable std::mutex delegate_mutex_;
    std::weak_ptr<KRLoggerDelegate> delegate_;
};
