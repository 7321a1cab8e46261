#include "qavren/compiler/TargetRegistry.h"

#include <cstring>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "qavren/common/Logging.h"

namespace qavren::compiler {

TargetRegistry& TargetRegistry::Get() {
    static TargetRegistry registry;
    return registry;
}

void TargetRegistry::Register(TargetId id, TargetFactoryFunction factory, std::string_view name) {
    mFactories.try_emplace(id.GetKind(), std::move(factory));
    if (!name.empty()) {
        mNames.try_emplace(name, id);
    }
}

void TargetRegistry::Replace(TargetId id, TargetFactoryFunction factory) {
    mFactories.insert_or_assign(id.GetKind(), std::move(factory));
}

std::unique_ptr<Target> TargetRegistry::Lookup(TargetId id, const CompilerOptions& options) const {
    const auto entry = mFactories.find(id.GetKind());
    if (entry == mFactories.end()) {
        return nullptr;
    }
    return entry->second(id.GetKind(), options);
}

bool TargetRegistry::IsRegistered(TargetId id) const {
    return mFactories.contains(id.GetKind());
}

std::optional<TargetId> TargetRegistry::FindByName(std::string_view name) const {
    const auto entry = mNames.find(name);
    if (entry == mNames.end()) {
        return std::nullopt;
    }
    return entry->second;
}

void TargetRegistry::PrintOptions(std::ostream& out) const {
    out << "Available targets:" << '\n';
    for (const auto& [name, id] : mNames) {
        const bool isDma = id.GetKind() >= 40 && id.GetKind() < 60;
        if (!isDma) {
            fmt::print(out, " - {}\n", name);
        }
    }
}

std::unique_ptr<Target> TargetFactory::Create(TargetId id) const {
    std::unique_ptr<Target> target = TargetRegistry::Get().Lookup(id, mOptions);
    if (target != nullptr && mMemos != nullptr) {
        target->ShareMemos(*mMemos);
    }
    return target;
}

TargetList::TargetList(const CompilerOptions& options) {
    AddTargetsOf(TargetFactory(options), options);
}

TargetList::TargetList(const CompilerOptions& options, TargetMemos& memos) {
    AddTargetsOf(TargetFactory(options, memos), options);
}

TargetList::TargetList(const std::vector<TargetId>& ids, const CompilerOptions& options) {
    AddTargets(TargetFactory(options), ids);
}

TargetList::TargetList(const std::vector<TargetId>& ids, const CompilerOptions& options,
                       TargetMemos& memos) {
    AddTargets(TargetFactory(options, memos), ids);
}

void TargetList::AddTargetsOf(const TargetFactory& factory, const CompilerOptions& options) {
    AddTarget(factory, TargetId::QVM);
    AddTargets(factory, options.targets);
}

void TargetList::AddTargets(const TargetFactory& factory, const std::vector<TargetId>& ids) {
    for (const TargetId id : ids) {
        AddTarget(factory, id);
    }
}

void TargetList::AddTarget(const TargetFactory& factory, TargetId id) {
    if (HasTarget(id)) {
        return;
    }
    std::unique_ptr<Target> target = factory.Create(id);
    if (target == nullptr) {
        QAVREN_LOG(FATAL) << "Fail to create target: " << id;
    }
    mTargets.push_back(std::move(target));
}

std::vector<TargetId> TargetList::GetTargetIds() const {
    std::vector<TargetId> ids;
    ids.reserve(mTargets.size());
    for (const std::unique_ptr<Target>& target : mTargets) {
        ids.push_back(target->id);
    }
    return ids;
}

bool TargetList::HasTarget(TargetId id) const {
    for (const std::unique_ptr<Target>& target : mTargets) {
        if (target->id == id) {
            return true;
        }
    }
    return false;
}

const Target& TargetList::GetTarget(TargetId id) const {
    for (const std::unique_ptr<Target>& target : mTargets) {
        if (target->id == id) {
            return *target;
        }
    }
    QAVREN_LOG(FATAL) << "The target list holds no " << id;
}

const Target* TargetList::GetTarget(const char* name) const {
    for (const std::unique_ptr<Target>& target : mTargets) {
        const char* const kindName = target->GetName();
        if (kindName != nullptr && name != nullptr && std::strcmp(kindName, name) == 0) {
            return target.get();
        }
    }
    return nullptr;
}

}  // namespace qavren::compiler
