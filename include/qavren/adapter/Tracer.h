#pragma once

#include <cstdint>

namespace qavren::adapter {

/// Where trace sections go.
class ATracerBase {
public:
    virtual ~ATracerBase() = default;
    virtual void BeginSection(const char* name) = 0;
    virtual void EndSection() = 0;
};

/// The platform's tracing library. Whether it traces is decided once, when it is built: only
/// while the neural-network trace tag is enabled.
class ATracerAndroid : public ATracerBase {
public:
    ATracerAndroid();
    ATracerAndroid(const ATracerAndroid&) = delete;
    ATracerAndroid& operator=(const ATracerAndroid&) = delete;
    ~ATracerAndroid() override;

    void BeginSection(const char* name) override;
    void EndSection() override;

private:
    using EnabledTags = uint64_t (*)();
    using BeginBody = void (*)(const char*);
    using EndBody = void (*)();

    void* mLibrary = nullptr;  ///< Null when sections go nowhere.
    EnabledTags mEnabledTags = nullptr;
    BeginBody mBeginBody = nullptr;
    EndBody mEndBody = nullptr;
};

/// The process-wide tracer, built on first use. Thread-safe.
class ATracer {
public:
    static ATracerBase& Get();
};

/// A trace section that lasts as long as the object.
class QavrenScopedTrace {
public:
    explicit QavrenScopedTrace(const char* name) { ATracer::Get().BeginSection(name); }
    QavrenScopedTrace(const QavrenScopedTrace&) = delete;
    QavrenScopedTrace& operator=(const QavrenScopedTrace&) = delete;
    ~QavrenScopedTrace() { ATracer::Get().EndSection(); }
};

}  // namespace qavren::adapter
