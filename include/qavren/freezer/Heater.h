#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qavren/freezer/Reflection.h"

namespace freezer {
namespace internal {

/// Whether array views can take their elements from a context's arena.
template <typename Context>
concept ArenaContext = requires(const Context& context, size_t count) {
    { context.GetAllocator().template allocate<uint64_t>(count) } -> std::same_as<uint64_t*>;
};

/// Gives a value the state that a read starts from: numbers zero, flags false, pointers null,
/// containers, strings and views empty, and records so member by member. The bytes of a record
/// that no listed member covers, its unlisted members and padding, are set to zero.
template <typename T>
void ZeroValue(T& value);

template <typename T>
void ZeroUnlistedBytes(T& value) {
    constexpr size_t kCount = Reflection<T>::kMembers.kSize;
    struct Range {
        size_t begin;
        size_t end;
    };
    std::array<Range, kCount> listed{};
    auto* const start = reinterpret_cast<std::byte*>(std::addressof(value));
    size_t filled = 0;
    Reflection<T>::kMembers.ForEach([&](const auto& entry) {
        auto& member = entry.Of(value);
        const auto begin = static_cast<size_t>(reinterpret_cast<std::byte*>(&member) - start);
        listed[filled++] = {begin, begin + sizeof(member)};
    });
    std::sort(listed.begin(), listed.end(),
              [](const Range& left, const Range& right) { return left.begin < right.begin; });

    size_t gap = 0;
    for (const Range& range : listed) {
        if (range.begin > gap) {
            std::memset(start + gap, 0, range.begin - gap);
        }
        gap = std::max(gap, range.end);
    }
    if (sizeof(T) > gap) {
        std::memset(start + gap, 0, sizeof(T) - gap);
    }
}

template <typename T>
void ZeroValue(T& value) {
    constexpr Category category = kCategoryOf<T>;
    if constexpr (category == Category::kStruct) {
        ZeroUnlistedBytes(value);
        Reflection<T>::kMembers.ForEach([&](const auto& entry) { ZeroValue(entry.Of(value)); });
    } else if constexpr (category == Category::kRawPointer) {
        // Whoever owns the record owns what it pointed to.
        value = nullptr;
    } else if constexpr (category == Category::kUniquePtr) {
        value.reset();
    } else if constexpr (requires { value.clear(); }) {
        value.clear();
    } else {
        value = T{};
    }
}

}  // namespace internal

/// Reads one value as Freezer wrote it, through the same formatter. Serves one top-level value
/// and is discarded.
///
/// Every count and length is compared with what the input still holds before anything is
/// allocated or pointed at, so damaged or hostile input ends as a failed read. A failed read
/// leaves what was read before it and zeroes everything after it. Frame lengths are not
/// checked: a reader walks the member lists, and a record of another layout is misread.
///
/// `kChecked` offers a checker that sees every value once it is complete; `Context`, when not
/// void, is the IR context whose arena takes the elements of array views.
template <typename Formatter, bool kChecked = false, typename Context = void>
class Heater {
public:
    /// Called with the entry's name (empty when unnamed) and the value's address. Its answer is
    /// (ok, continue): not ok fails the read; ok without continue ends it as a success.
    using Checker = std::pair<bool, bool> (*)(const char* name, const void* value);

    /// `baseAddress` is where the stream's bytes begin in memory; only string views need it, and
    /// they point into those bytes, which must outlive the value.
    explicit Heater(std::istream& in,
                    const void* baseAddress = nullptr) requires std::is_void_v<Context>
        : mReader(in), mBase(static_cast<const char*>(baseAddress)) {}

    /// The context must outlive the values read, whose array views live in its arena.
    template <internal::ArenaContext ArenaContext = Context>
    requires std::is_same_v<ArenaContext, Context> Heater(std::istream& in, const void* baseAddress,
                                                          const ArenaContext& context)
        : mReader(in), mBase(static_cast<const char*>(baseAddress)), mContext(&context) {}

    /// Reads into `*value`, which should be freshly constructed. True when nothing failed.
    template <typename T>
    [[nodiscard]] bool Heat(T* value) {
        mStop = false;
        mOk = true;
        HeatOne(internal::kUnnamed.c_str(), *value);
        return mOk;
    }

    void RegisterChecker(Checker checker) requires kChecked { mChecker = checker; }

private:
    using Category = internal::Category;
    using ContextPointer =
        std::conditional_t<std::is_void_v<Context>, std::nullptr_t, const Context*>;

    /// `zeroed`: the value is a member of a record, and was zeroed with it.
    template <typename T>
    void HeatOne(const char* name, T& value, bool zeroed = false) {
        constexpr Category category = internal::kCategoryOf<T>;
        if (mStop || !Expect(mReader.Enter(name, category))) {
            return;
        }

        if constexpr (category == Category::kArithmetic || category == Category::kEnum) {
            RecvFromReader(value);
        } else if constexpr (category == Category::kVector || category == Category::kSmallVector) {
            HeatContainer(value);
        } else if constexpr (category == Category::kArrayRef) {
            HeatArrayRef(value);
        } else if constexpr (category == Category::kString) {
            HeatString(value);
        } else if constexpr (category == Category::kStringView) {
            HeatStringView(value);
        } else if constexpr (category == Category::kMap) {
            HeatMap(value);
        } else if constexpr (category == Category::kRawPointer) {
            value = new std::remove_pointer_t<T>();
            HeatOne(internal::kUnnamed.c_str(), *value);
        } else if constexpr (category == Category::kUniquePtr) {
            value = std::make_unique<typename T::element_type>();
            HeatOne(internal::kUnnamed.c_str(), *value);
        } else {
            if (!zeroed) {
                internal::ZeroValue(value);
            }
            HeatImpl(value);
        }

        if (!mStop && Expect(mReader.Leave())) {
            Check(name, &value);
        }
    }

    /// The members of a record, in list order. They were zeroed with the record; zeroing a base
    /// part again would clear what a derived record keeps in the base's tail padding.
    template <typename T>
    void HeatImpl(T& value) {
        Reflection<T>::kMembers.ForEach([&](const auto& entry) {
            HeatOne(entry.name.c_str(), entry.Of(value), true);
            Delim();
        });
    }

    template <typename T>
    void RecvFromReader(T& value) {
        if constexpr (std::is_enum_v<T>) {
            std::underlying_type_t<T> number{};
            RecvFromReader(number);
            value = static_cast<T>(number);
        } else {
            Expect(mReader >> value);
        }
    }

    template <typename Container>
    void HeatContainer(Container& container) {
        using Element = typename Container::value_type;
        const std::optional<uint64_t> count = ReadCount(kLeastElementSize<Element>);
        if (!count) {
            return;
        }
        container.clear();
        container.resize(*count);
        HeatElements(container.data(), *count);
    }

    template <typename Element>
    void HeatArrayRef(qavren::ArrayRef<Element>& view) {
        if constexpr (std::is_void_v<Context>) {
            static_assert(sizeof(Element) == 0,
                          "Reading an array view takes a context, whose arena holds its elements.");
        } else {
            const std::optional<uint64_t> count = ReadCount(kLeastElementSize<Element>);
            if (!count) {
                return;
            }
            Element* const elements = mContext->GetAllocator().template allocate<Element>(*count);
            HeatElements(elements, *count);
            if (!mStop) {
                view = qavren::ArrayRef<Element>(elements, *count);
            }
        }
    }

    void HeatString(std::string& text) {
        const std::optional<uint64_t> length = ReadCount(kLeastElementSize<char>);
        if (!length) {
            return;
        }
        text.resize(*length);
        HeatElements(text.data(), *length);
    }

    void HeatStringView(std::string_view& view) {
        if (!Expect(mBase != nullptr)) {
            return;
        }
        const std::optional<uint64_t> length = ReadCount(kLeastElementSize<char>);
        if (!length) {
            return;
        }
        const std::optional<uint64_t> position = mReader.Position();
        if (Expect(position.has_value()) && Expect(mReader.Skip(*length))) {
            view = std::string_view(mBase + *position, *length);
        }
    }

    template <typename Map>
    void HeatMap(Map& map) {
        const std::optional<uint64_t> count = ReadCount(2 * Formatter::kLeastValueSize);
        if (!count) {
            return;
        }
        map.clear();
        for (uint64_t index = 0; index < *count && !mStop; ++index) {
            typename Map::key_type key{};
            internal::ZeroValue(key);
            HeatElement(key);
            if (mStop) {
                break;
            }
            // A repeated key keeps the later value.
            HeatElement(map.try_emplace(std::move(key)).first->second);
        }
    }

    template <typename Element>
    void HeatElements(Element* elements, uint64_t count) {
        if constexpr (internal::kIsRawElement<Element> && Formatter::kRawBlocks) {
            ReadArithmeticVector(elements, count);
        } else {
            for (uint64_t index = 0; index < count && !mStop; ++index) {
                HeatElement(elements[index]);
            }
        }
    }

    template <typename Element>
    void HeatElement(Element& element) {
        HeatOne(internal::kUnnamed.c_str(), element);
        Delim();
    }

    /// One block of `count` elements; the caller has checked that the input holds them.
    template <typename Element>
    void ReadArithmeticVector(Element* elements, uint64_t count) {
        Expect(mReader.ReadBlock(elements, count * sizeof(Element)));
    }

    /// A count or length, if the input can hold that many values of `leastSize` each.
    std::optional<uint64_t> ReadCount(uint64_t leastSize) {
        uint64_t count = 0;
        if (!Expect(mReader.GetElementNb(count)) || !Expect(mReader.CanHold(count, leastSize))) {
            return std::nullopt;
        }
        return count;
    }

    template <typename Element>
    static constexpr uint64_t kLeastElementSize =
        internal::kIsRawElement<Element>&& Formatter::kRawBlocks ? sizeof(Element)
                                                                 : Formatter::kLeastValueSize;

    void Delim() {
        if (!mStop) {
            Expect(mReader.Delim());
        }
    }

    void Check(const char* name, const void* value) {
        if constexpr (kChecked) {
            if (mChecker == nullptr) {
                return;
            }
            const auto [ok, proceed] = mChecker(name, value);
            if (!ok) {
                Fail();
            } else if (!proceed) {
                mStop = true;
            }
        }
    }

    bool Expect(bool succeeded) {
        if (!succeeded) {
            Fail();
        }
        return succeeded;
    }

    void Fail() {
        mStop = true;
        mOk = false;
    }

    typename Formatter::Reader mReader;
    const char* mBase;
    [[no_unique_address]] ContextPointer mContext{};
    Checker mChecker = nullptr;
    bool mStop = false;
    bool mOk = true;
};

}  // namespace freezer
