// Typed decoding of request bodies, straight from the reader's events into the
// records: the memory it takes is the records' own (and a frame per open
// container), never a tree of the document.

#include "RequestDecoder.h"

#include "JsonReader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace pexolin {

namespace {

// What a value must be, and where a container's contents go.
enum class ValueKind : std::uint8_t {
    Ignored, // a member nobody reads, or the rest of a value already refused
    String,
    OptionalString,
    OptionalU16,
    OptionalU64,
    U32,
    F64,
    Strings,
    OptionalStrings,
    TicketElements,
    Orders,
    Tag, // the "type" member of a ticket element
    PrintRequest,
    DrawerRequest,
    TicketElement,
    Order,
};

// The words for `kind` after "expected" in refusals.
std::string_view expectedText(ValueKind kind)
{
    switch (kind) {
    case ValueKind::String:
    case ValueKind::OptionalString:
        return "a string";
    case ValueKind::OptionalU16:
        return "u16";
    case ValueKind::OptionalU64:
        return "u64";
    case ValueKind::U32:
        return "u32";
    case ValueKind::F64:
        return "f64";
    case ValueKind::Strings:
    case ValueKind::OptionalStrings:
    case ValueKind::TicketElements:
    case ValueKind::Orders:
        return "a sequence";
    case ValueKind::Tag:
        return "variant identifier";
    case ValueKind::PrintRequest:
        return "struct PrintRequest";
    case ValueKind::DrawerRequest:
        return "struct DrawerRequest";
    case ValueKind::TicketElement:
        return "internally tagged enum TicketElement";
    case ValueKind::Order:
        return "struct Order";
    case ValueKind::Ignored:
        break;
    }
    return "a value";
}

bool isObject(ValueKind kind)
{
    return kind == ValueKind::PrintRequest || kind == ValueKind::DrawerRequest || kind == ValueKind::TicketElement
        || kind == ValueKind::Order;
}

// The kind of each item of an array of `kind`.
ValueKind itemKind(ValueKind kind)
{
    switch (kind) {
    case ValueKind::Strings:
    case ValueKind::OptionalStrings:
        return ValueKind::String;
    case ValueKind::TicketElements:
        return ValueKind::TicketElement;
    case ValueKind::Orders:
        return ValueKind::Order;
    default:
        return ValueKind::Ignored;
    }
}

enum class Need : std::uint8_t {
    Optional,
    Required,
};

// One member of a record: its JSON name, what its value must be, and where in
// the record it goes.
struct Member {
    std::string_view name;
    ValueKind kind;
    Need need;
    void* (*field)(void* record);
};

struct Schema {
    std::span<Member const> members;

    int find(std::string_view name) const
    {
        for (std::size_t i = 0; i < members.size(); ++i)
            if (members[i].name == name)
                return static_cast<int>(i);
        return -1;
    }
};

template<typename Record, auto pointer>
void* fieldOf(void* record)
{
    return &(static_cast<Record*>(record)->*pointer);
}

constexpr Member printRequestMembers[] = {
    { "ticket_data", ValueKind::TicketElements, Need::Required, fieldOf<PrintRequest, &PrintRequest::ticket_data> },
    { "connection_type", ValueKind::String, Need::Required, fieldOf<PrintRequest, &PrintRequest::connection_type> },
    { "ip_address", ValueKind::OptionalString, Need::Optional, fieldOf<PrintRequest, &PrintRequest::ip_address> },
    { "vendor_id", ValueKind::OptionalU16, Need::Optional, fieldOf<PrintRequest, &PrintRequest::vendor_id> },
    { "product_id", ValueKind::OptionalU16, Need::Optional, fieldOf<PrintRequest, &PrintRequest::product_id> },
    { "max_length", ValueKind::OptionalU64, Need::Optional, fieldOf<PrintRequest, &PrintRequest::max_length> },
};

constexpr Member drawerRequestMembers[] = {
    { "connection_type", ValueKind::String, Need::Required, fieldOf<DrawerRequest, &DrawerRequest::connection_type> },
    { "ip_address", ValueKind::OptionalString, Need::Optional, fieldOf<DrawerRequest, &DrawerRequest::ip_address> },
    { "vendor_id", ValueKind::OptionalU16, Need::Optional, fieldOf<DrawerRequest, &DrawerRequest::vendor_id> },
    { "product_id", ValueKind::OptionalU16, Need::Optional, fieldOf<DrawerRequest, &DrawerRequest::product_id> },
};

constexpr Member orderMembers[] = {
    { "text", ValueKind::String, Need::Required, fieldOf<Order, &Order::text> },
    { "quantity", ValueKind::U32, Need::Required, fieldOf<Order, &Order::quantity> },
    { "price", ValueKind::F64, Need::Required, fieldOf<Order, &Order::price> },
    { "total", ValueKind::F64, Need::Required, fieldOf<Order, &Order::total> },
    { "description", ValueKind::Strings, Need::Required, fieldOf<Order, &Order::description> },
};

// Every member any kind of ticket element reads. The tag may stand anywhere
// among them, so they are all decoded as they come and the kind picks its own
// once the element is complete; a member name has one meaning in every kind.
struct ElementMembers {
    std::string text;
    std::optional<std::vector<std::string>> format;
    std::optional<std::string> url;
    std::optional<std::string> base64_data;
    std::vector<Order> orders;
    std::string content;
};

enum ElementMember : std::uint8_t {
    TypeMember,
    TextMember,
    FormatMember,
    UrlMember,
    Base64Member,
    OrdersMember,
    ContentMember,
    ElementMemberCount,
};

constexpr Member elementMembers[] = {
    { "type", ValueKind::Tag, Need::Required, nullptr },
    { "text", ValueKind::String, Need::Optional, fieldOf<ElementMembers, &ElementMembers::text> },
    { "format", ValueKind::OptionalStrings, Need::Optional, fieldOf<ElementMembers, &ElementMembers::format> },
    { "url", ValueKind::OptionalString, Need::Optional, fieldOf<ElementMembers, &ElementMembers::url> },
    { "base64_data", ValueKind::OptionalString, Need::Optional, fieldOf<ElementMembers, &ElementMembers::base64_data> },
    { "orders", ValueKind::Orders, Need::Optional, fieldOf<ElementMembers, &ElementMembers::orders> },
    { "content", ValueKind::String, Need::Optional, fieldOf<ElementMembers, &ElementMembers::content> },
};
static_assert(std::size(elementMembers) == ElementMemberCount);

constexpr std::uint32_t bit(ElementMember member)
{
    return 1u << member;
}

// One kind of ticket element: the members it reads, those it needs, and how
// it is built from them. In the declared order of TicketElement.
struct Variant {
    std::string_view tag;
    std::uint32_t reads;
    std::uint32_t needs;
    TicketElement (*build)(ElementMembers&);
};

template<typename Styled>
TicketElement styled(ElementMembers& members)
{
    return Styled { std::move(members.text), std::move(members.format) };
}

constexpr Variant variants[] = {
    { "newLine", 0, 0, [](ElementMembers&) -> TicketElement { return NewLine {}; } },
    { "image", bit(UrlMember) | bit(Base64Member), 0,
        [](ElementMembers& m) -> TicketElement {
            return Image { std::move(m.url), std::move(m.base64_data) };
        } },
    { "heading1", bit(TextMember) | bit(FormatMember), bit(TextMember), styled<Heading1> },
    { "heading2", bit(TextMember) | bit(FormatMember), bit(TextMember), styled<Heading2> },
    { "text", bit(TextMember) | bit(FormatMember), bit(TextMember), styled<Text> },
    { "listOrders", bit(OrdersMember), bit(OrdersMember),
        [](ElementMembers& m) -> TicketElement { return ListOrders { std::move(m.orders) }; } },
    { "qrCode", bit(ContentMember), bit(ContentMember), [](ElementMembers& m) -> TicketElement { return QrCode { std::move(m.content) }; } },
};
static_assert(std::size(variants) == std::variant_size_v<TicketElement>);

std::string unknownVariant(std::string_view tag)
{
    std::string message = "unknown variant `" + std::string(tag) + "`, expected one of ";
    for (std::size_t i = 0; i < std::size(variants); ++i)
        message += (i ? ", `" : "`") + std::string(variants[i].tag) + "`";
    return message;
}

Schema schemaOf(ValueKind kind)
{
    switch (kind) {
    case ValueKind::PrintRequest:
        return { printRequestMembers };
    case ValueKind::DrawerRequest:
        return { drawerRequestMembers };
    case ValueKind::Order:
        return { orderMembers };
    case ValueKind::TicketElement:
        return { elementMembers };
    default:
        return {};
    }
}

// Decoding may hold four bytes per byte of body (the body itself not
// counted). Small bodies get a fixed allowance, so that no ordinary ticket
// meets the bound; what the decoder needs besides the records comes off the top.
constexpr std::size_t bytesPerBodyByte = 4;
constexpr std::size_t smallBodyAllowance = std::size_t { 1 } << 20;
constexpr std::size_t decoderOwnUse = 64 * 1024;

std::size_t recordBudget(std::size_t bodySize)
{
    return std::max(smallBodyAllowance, bytesPerBodyByte * bodySize) - decoderOwnUse;
}

// The events of one request body, decoded into a PrintRequest or a
// DrawerRequest. The first problem wins; once it is found the rest of the
// document is only read, for syntax errors that come before it.
class RequestDecoder final : public JsonEvents {
public:
    RequestDecoder(ValueKind root, std::size_t budget)
        : m_root(root)
        , m_budget(budget)
    {
    }

    std::optional<JsonFault> const& problem() const { return m_problem; }
    PrintRequest takePrintRequest() { return std::move(m_printRequest); }
    DrawerRequest takeDrawerRequest() { return std::move(m_drawerRequest); }

    void scalar(JsonScalar const& value) override
    {
        if (m_problem || inSkippedContainer())
            return;
        auto [kind, target] = nextSlot();
        store(kind, target, value);
    }

    void key(std::string_view name, std::size_t start) override
    {
        if (m_problem || inSkippedContainer())
            return;
        auto& object = m_frames.back();
        auto const schema = schemaOf(object.kind);
        object.member = schema.find(name);
        object.next = { ValueKind::Ignored, nullptr };
        if (object.member < 0)
            return;
        bool const element = object.kind == ValueKind::TicketElement;
        if (element)
            ++m_element.memberCount;
        auto const& member = schema.members[static_cast<std::size_t>(object.member)];
        std::uint32_t const flag = 1u << object.member;
        if (object.seen & flag) {
            JsonFault duplicate { "duplicate field `" + std::string(name) + "`", start };
            if (!element)
                return refuse(std::move(duplicate), Opens::Nothing);
            // The tag is looked for before anything else of the element.
            if (object.member == TypeMember) {
                if (!m_element.tagDuplicate)
                    m_element.tagDuplicate = std::move(duplicate);
            } else {
                noteMemberProblem(static_cast<std::size_t>(object.member), std::move(duplicate));
            }
            return;
        }
        object.seen |= flag;
        object.next = { member.kind, member.field ? member.field(object.target) : nullptr };
    }

    void startObject(std::size_t start) override
    {
        if (m_problem)
            return;
        if (inSkippedContainer()) {
            ++m_frames.back().skipped;
            return;
        }
        auto [kind, target] = nextSlot();
        if (kind == ValueKind::Ignored)
            return skipContainer();
        if (kind == ValueKind::Tag)
            return tagProblem({ "invalid type: map, expected " + std::string(expectedText(kind)), start }, Opens::Container);
        if (!isObject(kind))
            return refuse({ "invalid type: map, expected " + std::string(expectedText(kind)), start }, Opens::Container);
        if (kind == ValueKind::TicketElement) {
            m_element = {};
            target = &m_element.members;
        } else if (kind == ValueKind::Order) {
            m_order = {};
            target = &m_order;
        }
        m_frames.push_back({ .kind = kind, .target = target });
    }

    void endObject(std::size_t end) override
    {
        if (m_problem || leaveSkippedContainer())
            return;
        Frame const object = m_frames.back();
        m_frames.pop_back();
        if (object.kind != ValueKind::TicketElement) {
            if (auto missing = firstMissing(schemaOf(object.kind), object.seen, end))
                return refuse(std::move(*missing), Opens::Nothing);
            if (object.kind == ValueKind::Order)
                append(*static_cast<std::vector<Order>*>(m_frames.back().target), std::move(m_order), end);
            return;
        }
        auto element = finishElement(object.seen, end);
        if (!element)
            return refuse(std::move(element.error()), Opens::Nothing);
        append(*static_cast<std::vector<TicketElement>*>(m_frames.back().target), std::move(*element), end);
    }

    void startArray(std::size_t start) override
    {
        if (m_problem)
            return;
        if (inSkippedContainer()) {
            ++m_frames.back().skipped;
            return;
        }
        auto [kind, target] = nextSlot();
        switch (kind) {
        case ValueKind::Ignored:
            return skipContainer();
        case ValueKind::Tag:
            return tagProblem({ "invalid type: sequence, expected variant identifier", start }, Opens::Container);
        case ValueKind::OptionalStrings:
            target = &static_cast<std::optional<std::vector<std::string>>*>(target)->emplace();
            break;
        case ValueKind::Strings:
        case ValueKind::TicketElements:
        case ValueKind::Orders:
            break;
        default:
            return refuse({ "invalid type: sequence, expected " + std::string(expectedText(kind)), start }, Opens::Container);
        }
        m_frames.push_back({ .kind = kind, .target = target });
    }

    void endArray(std::size_t) override
    {
        if (m_problem || leaveSkippedContainer())
            return;
        m_frames.pop_back();
    }

private:
    // One open container: a record being filled, an array of items, or
    // containers whose contents nobody reads.
    struct Frame {
        ValueKind kind {};
        void* target {};       // the record, or the vector of items
        std::uint32_t seen {}; // records: a bit per member of the schema
        int member { -1 };     // records: the member whose value comes next
        struct {
            ValueKind kind { ValueKind::Ignored };
            void* target { nullptr };
        } next;                   // records: where that value goes
        std::uint32_t skipped {}; // Ignored: how many containers are still open
    };

    // The ticket element being read, with what is known about its tag and the
    // first problem of each member, held until the element is complete: which
    // of them counts depends on the tag, and it may come last.
    struct ElementState {
        ElementMembers members;
        std::optional<std::size_t> variant;
        std::optional<JsonFault> tagDuplicate;
        std::optional<JsonFault> tagProblem;
        std::uint32_t memberCount {};
        std::array<std::optional<std::pair<std::uint32_t, JsonFault>>, ElementMemberCount> memberProblems;
    };

    enum class Opens : bool {
        Nothing,
        Container, // the refused value is a container whose contents follow
    };

    bool inSkippedContainer() const { return !m_frames.empty() && m_frames.back().kind == ValueKind::Ignored; }

    bool leaveSkippedContainer()
    {
        if (!inSkippedContainer())
            return false;
        if (--m_frames.back().skipped == 0)
            m_frames.pop_back();
        return true;
    }

    void skipContainer() { m_frames.push_back({ .kind = ValueKind::Ignored, .skipped = 1 }); }

    std::pair<ValueKind, void*> nextSlot()
    {
        if (m_frames.empty()) {
            if (m_rootSeen)
                return { ValueKind::Ignored, nullptr };
            m_rootSeen = true;
            return { m_root, m_root == ValueKind::PrintRequest ? static_cast<void*>(&m_printRequest) : &m_drawerRequest };
        }
        auto& top = m_frames.back();
        if (isObject(top.kind))
            return { top.next.kind, top.next.target };
        return { itemKind(top.kind), top.target };
    }

    void store(ValueKind kind, void* target, JsonScalar const& value)
    {
        using Kind = JsonScalar::Kind;
        auto const invalidType = [&] {
            refuse({ "invalid type: " + describeJson(value) + ", expected " + std::string(expectedText(kind)), value.start }, Opens::Nothing);
        };
        switch (kind) {
        case ValueKind::Ignored:
            return;
        case ValueKind::String:
            if (value.kind != Kind::String)
                return invalidType();
            if (!isObject(m_frames.back().kind))
                return appendString(*static_cast<std::vector<std::string>*>(target), value);
            if (auto text = copy(value))
                *static_cast<std::string*>(target) = std::move(*text);
            return;
        case ValueKind::OptionalString:
            if (value.kind == Kind::Null)
                return static_cast<std::optional<std::string>*>(target)->reset();
            if (value.kind != Kind::String)
                return invalidType();
            if (auto text = copy(value))
                *static_cast<std::optional<std::string>*>(target) = std::move(*text);
            return;
        case ValueKind::OptionalU16:
            return storeInteger(*static_cast<std::optional<std::uint16_t>*>(target), kind, value);
        case ValueKind::OptionalU64:
            return storeInteger(*static_cast<std::optional<std::uint64_t>*>(target), kind, value);
        case ValueKind::U32: {
            std::optional<std::uint32_t> quantity;
            storeInteger(quantity, kind, value);
            if (quantity)
                *static_cast<std::uint32_t*>(target) = *quantity;
            return;
        }
        case ValueKind::F64:
            if (value.kind == Kind::Float)
                *static_cast<double*>(target) = value.floatValue;
            else if (value.kind == Kind::Unsigned)
                *static_cast<double*>(target) = static_cast<double>(value.unsignedValue);
            else if (value.kind == Kind::Signed)
                *static_cast<double*>(target) = static_cast<double>(value.signedValue);
            else
                invalidType();
            return;
        case ValueKind::OptionalStrings:
            if (value.kind == Kind::Null)
                return static_cast<std::optional<std::vector<std::string>>*>(target)->reset();
            return invalidType();
        case ValueKind::Tag:
            if (value.kind != Kind::String)
                return tagProblem({ "invalid type: " + describeJson(value) + ", expected variant identifier", value.start }, Opens::Nothing);
            for (std::size_t i = 0; i < std::size(variants); ++i)
                if (variants[i].tag == value.text)
                    m_element.variant = i;
            if (!m_element.variant)
                tagProblem({ unknownVariant(value.text), value.start }, Opens::Nothing);
            return;
        default:
            return invalidType();
        }
    }

    // Null is "not given" where the member is optional; integers must be plain
    // JSON integers within the range.
    template<typename Integer>
    void storeInteger(std::optional<Integer>& target, ValueKind kind, JsonScalar const& value)
    {
        using Kind = JsonScalar::Kind;
        if (value.kind == Kind::Null && kind != ValueKind::U32)
            return target.reset();
        bool const integer = value.kind == Kind::Unsigned || value.kind == Kind::Signed;
        if (!integer)
            return refuse(
                { "invalid type: " + describeJson(value) + ", expected " + std::string(expectedText(kind)), value.start }, Opens::Nothing);
        if (value.kind == Kind::Signed || value.unsignedValue > std::numeric_limits<Integer>::max())
            return refuse(
                { "invalid value: " + describeJson(value) + ", expected " + std::string(expectedText(kind)), value.start }, Opens::Nothing);
        target = static_cast<Integer>(value.unsignedValue);
    }

    std::optional<JsonFault> firstMissing(Schema schema, std::uint32_t seen, std::size_t end) const
    {
        for (std::size_t i = 0; i < schema.members.size(); ++i)
            if (schema.members[i].need == Need::Required && !(seen & (1u << i)))
                return JsonFault { "missing field `" + std::string(schema.members[i].name) + "`", end };
        return std::nullopt;
    }

    // Problems of a complete element in the order a reader that looked up the
    // tag first would meet them: the tag, then the members its kind reads, in
    // document order, then the members that kind needs.
    std::expected<TicketElement, JsonFault> finishElement(std::uint32_t seen, std::size_t end)
    {
        auto& element = m_element;
        if (element.tagDuplicate)
            return std::unexpected(std::move(*element.tagDuplicate));
        if (!(seen & bit(TypeMember)))
            return std::unexpected(JsonFault { "missing field `type`", end });
        if (element.tagProblem)
            return std::unexpected(std::move(*element.tagProblem));
        auto const& variant = variants[*element.variant];
        std::optional<std::pair<std::uint32_t, JsonFault>>* first = nullptr;
        for (std::size_t i = 0; i < ElementMemberCount; ++i) {
            auto& problem = element.memberProblems[i];
            if ((variant.reads & (1u << i)) && problem && (!first || problem->first < (*first)->first))
                first = &problem;
        }
        if (first)
            return std::unexpected(std::move((*first)->second));
        for (std::size_t i = 0; i < ElementMemberCount; ++i)
            if ((variant.needs & (1u << i)) && !(seen & (1u << i)))
                return std::unexpected(JsonFault { "missing field `" + std::string(elementMembers[i].name) + "`", end });
        return variant.build(element.members);
    }

    // A problem with a value. Inside a ticket element it belongs to the member
    // being read, and the rest of that member's value is skipped; elsewhere it
    // is the request's problem.
    void refuse(JsonFault problem, Opens opens)
    {
        auto const element = std::find_if(
            m_frames.rbegin(), m_frames.rend(), [](Frame const& f) { return f.kind == ValueKind::TicketElement; });
        if (element == m_frames.rend()) {
            m_problem = std::move(problem);
            return;
        }
        noteMemberProblem(static_cast<std::size_t>(element->member), std::move(problem));
        skipRestOfMember(static_cast<std::size_t>(m_frames.rend() - element) - 1, opens);
    }

    void tagProblem(JsonFault problem, Opens opens)
    {
        if (!m_element.tagProblem)
            m_element.tagProblem = std::move(problem);
        skipRestOfMember(m_frames.size() - 1, opens);
    }

    void noteMemberProblem(std::size_t member, JsonFault problem)
    {
        auto& slot = m_element.memberProblems[member];
        if (!slot)
            slot.emplace(m_element.memberCount, std::move(problem));
    }

    // Closes the frames opened inside the element's current member; the
    // containers they stand for are still open in the document.
    void skipRestOfMember(std::size_t elementFrame, Opens opens)
    {
        std::uint32_t open = opens == Opens::Container ? 1 : 0;
        for (std::size_t i = elementFrame + 1; i < m_frames.size(); ++i)
            open += m_frames[i].kind == ValueKind::Ignored ? m_frames[i].skipped : 1;
        m_frames.resize(elementFrame + 1);
        m_frames.back().next = { ValueKind::Ignored, nullptr };
        if (open)
            m_frames.push_back({ .kind = ValueKind::Ignored, .skipped = open });
    }

    // The records may take what the budget allows; a body of many tiny values
    // would otherwise cost many times its size.
    bool charge(std::size_t bytes, std::size_t offset)
    {
        if (bytes <= m_budget) {
            m_budget -= bytes;
            return true;
        }
        m_problem = JsonFault {
            "too many values: decoding would take more than " + std::to_string(bytesPerBodyByte) + " bytes of memory per byte of body", offset
        };
        return false;
    }

    std::optional<std::string> copy(JsonScalar const& value)
    {
        static std::size_t const inlineCapacity = std::string().capacity();
        if (value.text.size() > inlineCapacity && !charge(value.text.size() + 1, value.start))
            return std::nullopt;
        return std::string(value.text);
    }

    void appendString(std::vector<std::string>& items, JsonScalar const& value)
    {
        if (auto text = copy(value))
            append(items, std::move(*text), value.start);
    }

    // Grows by doubling, charging the new block while the old one still exists.
    template<typename T>
    void append(std::vector<T>& items, std::type_identity_t<T>&& item, std::size_t offset)
    {
        if (items.size() == items.capacity()) {
            std::size_t const before = items.capacity();
            std::size_t const after = std::max<std::size_t>(1, before * 2);
            if (!charge(after * sizeof(T), offset))
                return;
            items.reserve(after);
            m_budget += before * sizeof(T);
        }
        items.push_back(std::move(item));
    }

    ValueKind m_root;
    std::size_t m_budget;
    bool m_rootSeen { false };
    std::optional<JsonFault> m_problem;
    std::vector<Frame> m_frames;
    PrintRequest m_printRequest;
    DrawerRequest m_drawerRequest;
    ElementState m_element;
    Order m_order;
};

template<typename Record>
std::expected<Record, Failure> decodeInPlace(std::string& body, ValueKind root, std::size_t budget)
{
    RequestDecoder decoder(root, budget);
    auto read = readJsonInPlace(body, decoder);
    if (!read)
        return std::unexpected(Failure(read.error().what + jsonPlace(body, read.error().offset)));
    if (auto const& problem = decoder.problem())
        return std::unexpected(Failure(problem->what + jsonPlace(body, problem->offset)));
    if constexpr (std::is_same_v<Record, PrintRequest>)
        return decoder.takePrintRequest();
    else
        return decoder.takeDrawerRequest();
}

template<typename Record>
std::expected<Record, Failure> decodeCopy(std::string_view body, ValueKind root)
{
    std::string copy;
    copy.reserve(body.size() + jsonScanPadding);
    copy.assign(body);
    // The copy counts against the same bound.
    return decodeInPlace<Record>(copy, root, recordBudget(body.size()) - body.size());
}

}

std::expected<PrintRequest, Failure> decodePrintRequest(std::string_view body)
{
    return decodeCopy<PrintRequest>(body, ValueKind::PrintRequest);
}

std::expected<DrawerRequest, Failure> decodeDrawerRequest(std::string_view body)
{
    return decodeCopy<DrawerRequest>(body, ValueKind::DrawerRequest);
}

std::expected<PrintRequest, Failure> decodePrintRequestInPlace(std::string& body)
{
    return decodeInPlace<PrintRequest>(body, ValueKind::PrintRequest, recordBudget(body.size()));
}

std::expected<DrawerRequest, Failure> decodeDrawerRequestInPlace(std::string& body)
{
    return decodeInPlace<DrawerRequest>(body, ValueKind::DrawerRequest, recordBudget(body.size()));
}

}
