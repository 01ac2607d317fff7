// CControlAccessible: the IAccessible of one control window of the page,
// with the control itself as child 0 and, where it has them, simple
// elements as children 1..n laid side by side across it. Name, role and value
// come from a table and the page; what the window manager knows of the
// control (parent, focus, state, location, navigation among the dialog's
// controls) comes from the control's standard object.
#pragma once

#include <windows.h>
#include <oleacc.h>

#include "critical_section.h"

struct AccessibleElement {
    const WCHAR* pName;
    LONG role;
    BOOL bHasValue;
};

class CControlAccessible final : public IAccessible {
public:
    // pElements: the control (child 0) and then each element; at most
    // kMaxElements + 1 rows. Returns null without memory.
    static CControlAccessible* Create(HWND hwnd, const AccessibleElement* pElements, LONG cRows);
    static constexpr LONG kMaxElements = 2;
    static constexpr int kValueChars = 24;

    // The value of child 0 or of an element (ASCII text); TRUE when it
    // changed, for the caller to raise the value-change event.
    BOOL SetValue(LONG child, const char* pText);
    // From now on every method but IUnknown's answers CO_E_OBJNOTCONNECTED,
    // and clients in other apartments are cut off (RPC_E_DISCONNECTED). On
    // the control's thread, where the object was handed out.
    void Disconnect();
    // S_OK, or CO_E_OBJNOTCONNECTED once disconnected.
    HRESULT Connected();
    HWND Window() const { return m_hwnd; }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IDispatch, through the accessibility type library
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                        VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    // IAccessible
    STDMETHODIMP get_accParent(IDispatch** ppdispParent) override;
    STDMETHODIMP get_accChildCount(long* pcountChildren) override;
    STDMETHODIMP get_accChild(VARIANT varChild, IDispatch** ppdispChild) override;
    STDMETHODIMP get_accName(VARIANT varChild, BSTR* pszName) override;
    STDMETHODIMP get_accValue(VARIANT varChild, BSTR* pszValue) override;
    STDMETHODIMP get_accDescription(VARIANT varChild, BSTR* pszDescription) override;
    STDMETHODIMP get_accRole(VARIANT varChild, VARIANT* pvarRole) override;
    STDMETHODIMP get_accState(VARIANT varChild, VARIANT* pvarState) override;
    STDMETHODIMP get_accHelp(VARIANT varChild, BSTR* pszHelp) override;
    STDMETHODIMP get_accHelpTopic(BSTR* pszHelpFile, VARIANT varChild, long* pidTopic) override;
    STDMETHODIMP get_accKeyboardShortcut(VARIANT varChild, BSTR* pszKeyboardShortcut) override;
    STDMETHODIMP get_accFocus(VARIANT* pvarChild) override;
    STDMETHODIMP get_accSelection(VARIANT* pvarChildren) override;
    STDMETHODIMP get_accDefaultAction(VARIANT varChild, BSTR* pszDefaultAction) override;
    STDMETHODIMP accSelect(long flagsSelect, VARIANT varChild) override;
    STDMETHODIMP accLocation(long* pxLeft, long* pyTop, long* pcxWidth, long* pcyHeight, VARIANT varChild) override;
    STDMETHODIMP accNavigate(long navDir, VARIANT varStart, VARIANT* pvarEndUpAt) override;
    STDMETHODIMP accHitTest(long xLeft, long yTop, VARIANT* pvarChild) override;
    STDMETHODIMP accDoDefaultAction(VARIANT varChild) override;
    STDMETHODIMP put_accName(VARIANT varChild, BSTR szName) override;
    STDMETHODIMP put_accValue(VARIANT varChild, BSTR szValue) override;

private:
    CControlAccessible(HWND hwnd, const AccessibleElement* pElements, LONG cRows);
    ~CControlAccessible();

    // The child a client names: CO_E_OBJNOTCONNECTED once disconnected,
    // E_INVALIDARG for anything but a VT_I4 from 0 to the last element.
    HRESULT Child(const VARIANT& v, LONG* pChild);
    // The control's standard object, with a reference for the caller.
    HRESULT Standard(IAccessible** ppStd);
    // call(the standard object)'s result, or why there is no such object.
    template <class Call>
    HRESULT WithStandard(Call call);
    HRESULT TypeInfo(ITypeInfo** ppInfo);
    // An element's rectangle in screen coordinates: equal columns of the
    // control's client area, left to right.
    BOOL ElementRect(LONG child, RECT* pRect) const;
    // What a text property of an element says: nothing (the elements have
    // only names and values); of the control: its standard object's answer.
    template <class Get>
    HRESULT ControlOnly(const VARIANT& v, BSTR* p, Get get);

    volatile LONG m_cRef;
    const HWND m_hwnd;
    const AccessibleElement* const m_pElements;
    const LONG m_cElements;  // simple elements, children 1..m_cElements
    CCritSec m_lock;         // guards everything below
    BOOL m_bConnected;
    IAccessible* m_pStandard;  // made when first needed
    ITypeInfo* m_pTypeInfo;    // loaded when first needed
    WCHAR m_values[kMaxElements + 1][kValueChars];
};
