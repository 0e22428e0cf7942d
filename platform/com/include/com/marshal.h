#pragma once
// Marshalling of interfaces between processes. The platform names no
// interface of the system: an interface's owner registers a table for its
// IID once per process (com::register_marshalled_interface), on both sides.
// A table is the interface's proxy class, which forwards each method, and
// the methods in vtable order after IUnknown's three, whose parameter types
// the engine reads from the member-function pointers. The vocabulary:
//
//   in:   32-bit integers and enums (LONG, enGWANCommand...), VARIANT by value
//   out:  VARIANT*, LONG*, BSTR*
//
// Every out pointer crosses with its null-ness (a null one reaches the
// server as null); only outs the server wrote flow back; by-value VARIANTs
// stay the caller's. IUnknown (QueryInterface, AddRef, Release) and
// IClassFactory (CreateInstance, LockServer) are the engine's own. The
// frames are in platform/com/README.md.
//
//     class WidgetProxy : public com::ProxyOf<IWidget, IID_IWidget> {
//     public:
//         using ProxyOf::ProxyOf;
//         HRESULT Get(LONG what, VARIANT in, VARIANT* out) override {
//             return forward(0, what, in, out);
//         }
//     };
//     com::register_marshalled_interface(
//         com::interface_table<WidgetProxy, &IWidget::Get>(IID_IWidget));

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "com/unknown.h"
#include "com/variant.h"

namespace com {

// A parameter on the wire.
enum class ParamKind : std::uint8_t {
    i32 = 1,          // LONG, a 32-bit enum
    variant = 2,      // VARIANT by value
    variant_out = 3,  // VARIANT*
    long_out = 4,     // LONG*
    bstr_out = 5,     // BSTR*
};

template <class T>
constexpr ParamKind param_kind() {
    if constexpr (std::is_same_v<T, VARIANT>) return ParamKind::variant;
    else if constexpr (std::is_same_v<T, VARIANT*>) return ParamKind::variant_out;
    else if constexpr (std::is_same_v<T, LONG*>) return ParamKind::long_out;
    else if constexpr (std::is_same_v<T, BSTR*>) return ParamKind::bstr_out;
    else {
        static_assert((std::is_integral_v<T> || std::is_enum_v<T>) && sizeof(T) == 4,
                      "outside the marshalling vocabulary");
        return ParamKind::i32;
    }
}

// One argument of a forwarded call, as the caller passed it.
struct Arg {
    ParamKind kind;
    union {
        std::int32_t i32;
        const VARIANT* variant;
        VARIANT* variant_out;
        LONG* long_out;
        BSTR* bstr_out;
    };
    template <class T>
    static Arg of(const T& value) {
        Arg arg;
        arg.kind = param_kind<T>();
        if constexpr (std::is_same_v<T, VARIANT>) arg.variant = &value;
        else if constexpr (std::is_same_v<T, VARIANT*>) arg.variant_out = value;
        else if constexpr (std::is_same_v<T, LONG*>) arg.long_out = value;
        else if constexpr (std::is_same_v<T, BSTR*>) arg.bstr_out = value;
        else arg.i32 = static_cast<std::int32_t>(value);
        return arg;
    }
};

class Channel;  // a connection to a server process (the engine's)

// A proxy's link to its object in the server: the connection and the
// object's number there. Releasing the last proxy of an object tells the
// server; a proxy whose server went away answers RPC_S_SERVER_UNAVAILABLE.
class ProxyLink {
public:
    ProxyLink(std::shared_ptr<Channel> channel, std::uint32_t object, const IID& iid);
    ~ProxyLink();
    ProxyLink(ProxyLink&&) = default;
    ProxyLink& operator=(ProxyLink&&) = delete;

    HRESULT call(unsigned method, std::span<const Arg> args) const;
    // Another interface of the same remote object, as a new proxy.
    HRESULT query_interface(REFIID iid, void** object) const;

private:
    std::shared_ptr<Channel> channel_;
    std::uint32_t object_;
    IID iid_;
};

// The base of an interface's proxy class: IUnknown answered here, the
// interface's own methods forwarded by the derived class.
template <class I, const IID& Iid>
class ProxyOf : public I {
public:
    using interface_type = I;
    explicit ProxyOf(ProxyLink link) : link_(std::move(link)) {}
    virtual ~ProxyOf() = default;

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == Iid || iid == IID_IUnknown) {
            AddRef();
            *object = static_cast<I*>(this);
            return S_OK;
        }
        return link_.query_interface(iid, object);
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;  // the link tells the server
        return left;
    }

protected:
    template <class... A>
    HRESULT forward(unsigned method, const A&... args) {
        const Arg list[] = {Arg::of<A>(args)..., Arg::of<LONG>(0)};
        return link_.call(method, std::span<const Arg>(list, sizeof...(A)));
    }

private:
    ProxyLink link_;
    std::atomic<ULONG> references_{1};
};

// The server's view of one call's decoded arguments: storage the method
// writes its outs into, null where the caller passed null.
class ServerArgs {
public:
    virtual std::int32_t i32(std::size_t index) = 0;
    virtual VARIANT variant(std::size_t index) = 0;  // a view: stays the engine's
    virtual VARIANT* variant_out(std::size_t index) = 0;
    virtual LONG* long_out(std::size_t index) = 0;
    virtual BSTR* bstr_out(std::size_t index) = 0;

    template <class T>
    T get(std::size_t index) {
        if constexpr (std::is_same_v<T, VARIANT>) return variant(index);
        else if constexpr (std::is_same_v<T, VARIANT*>) return variant_out(index);
        else if constexpr (std::is_same_v<T, LONG*>) return long_out(index);
        else if constexpr (std::is_same_v<T, BSTR*>) return bstr_out(index);
        else return static_cast<T>(i32(index));
    }

protected:
    ~ServerArgs() = default;
};

struct MethodTable {
    std::vector<ParamKind> params;
    // Calls the method on `object` (the interface pointer of the table's IID).
    HRESULT (*invoke)(IUnknown* object, ServerArgs& args);
};

struct InterfaceTable {
    IID iid;
    std::vector<MethodTable> methods;  // vtable order after IUnknown's three
    // A proxy for the interface over `link` (one reference), as IUnknown*.
    IUnknown* (*make_proxy)(ProxyLink link);
};

namespace detail {

template <auto Method>
struct method_traits;
template <class I, class... A, HRESULT (I::*Method)(A...)>
struct method_traits<Method> {
    using interface_type = I;
    static std::vector<ParamKind> params() { return {param_kind<A>()...}; }
    static HRESULT invoke(IUnknown* object, ServerArgs& args) {
        return invoke_with(static_cast<I*>(object), args, std::index_sequence_for<A...>{});
    }
    template <std::size_t... N>
    static HRESULT invoke_with(I* object, ServerArgs& args, std::index_sequence<N...>) {
        return (object->*Method)(args.get<A>(N)...);
    }
};

}  // namespace detail

// The table of `Proxy`'s interface for `iid`, its methods in vtable order
// (each declared by the interface or by an interface it derives from).
template <class Proxy, auto... Methods>
InterfaceTable interface_table(const IID& iid) {
    using I = typename Proxy::interface_type;
    static_assert((std::is_base_of_v<typename detail::method_traits<Methods>::interface_type, I> &&
                   ...),
                  "every method must be the proxy's interface's");
    return InterfaceTable{
        iid,
        {MethodTable{detail::method_traits<Methods>::params(),
                     &detail::method_traits<Methods>::invoke}...},
        [](ProxyLink link) -> IUnknown* { return static_cast<I*>(new Proxy(std::move(link))); }};
}

// Registers the table for its IID in this process. S_OK; S_FALSE when a
// table for that IID is registered already (the first stays); E_INVALIDARG
// for a table without methods or proxy, or for IID_IUnknown or
// IID_IClassFactory (the engine's own).
HRESULT register_marshalled_interface(InterfaceTable table);

}  // namespace com
