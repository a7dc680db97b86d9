#pragma once

// COM helpers for the Windows platform files (built on Windows only): the
// spooler's WMI queries and the WIC picture decoder.

namespace pexolin {

// Owns one COM interface pointer.
template<typename Interface>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(ComPtr const&) = delete;
    ComPtr& operator=(ComPtr const&) = delete;
    ~ComPtr()
    {
        if (m_pointer)
            m_pointer->Release();
    }

    Interface* operator->() const { return m_pointer; }
    Interface* get() const { return m_pointer; }
    Interface** out() { return &m_pointer; }

private:
    Interface* m_pointer { nullptr };
};

}
