// CBasePropertyPage: IPropertyPage on a dialog resource. The base creates,
// moves, shows and destroys the page's dialog and routes every dialog
// message to OnReceiveMessage; a derived page supplies the hooks.
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include "unknown.h"

// Capacity, in characters with the terminator, of a string loaded from the
// module's string table.
enum { STR_MAX_LENGTH = 256 };

// Loads string resource iResourceID of the module into pBuffer, which holds
// STR_MAX_LENGTH characters; an empty string when there is none. Returns
// pBuffer.
LPWSTR WideStringFromResource(LPWSTR pBuffer, int iResourceID);

// Creates dialog iResourceID of the module invisibly on the desktop, with no
// page attached, and reports its window size in pixels. FALSE, and pSize
// untouched, when the dialog cannot be created.
BOOL GetDialogSize(int iResourceID, SIZE* pSize);

class CBasePropertyPage : public IPropertyPage, public CUnknown {
public:
    CBasePropertyPage(const wchar_t* pName, IUnknown* pUnkOuter, int dialogId, int titleId);
    ~CBasePropertyPage() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // IPropertyPage
    STDMETHODIMP SetPageSite(IPropertyPageSite* pPageSite) override;
    STDMETHODIMP Activate(HWND hwndParent, LPCRECT pRect, BOOL bModal) override;
    STDMETHODIMP Deactivate() override;
    STDMETHODIMP GetPageInfo(PROPPAGEINFO* pPageInfo) override;
    STDMETHODIMP SetObjects(ULONG cObjects, IUnknown** ppUnk) override;
    STDMETHODIMP Show(UINT nCmdShow) override;
    STDMETHODIMP Move(LPCRECT pRect) override;
    STDMETHODIMP IsPageDirty() override { return m_bDirty ? S_OK : S_FALSE; }
    STDMETHODIMP Apply() override;
    STDMETHODIMP Help(LPCOLESTR) override { return E_NOTIMPL; }
    STDMETHODIMP TranslateAccelerator(MSG*) override { return E_NOTIMPL; }

    // Hooks for the derived page.
    virtual HRESULT OnConnect(IUnknown*) { return S_OK; }
    virtual HRESULT OnDisconnect() { return S_OK; }
    virtual HRESULT OnActivate() { return S_OK; }
    virtual HRESULT OnDeactivate() { return S_OK; }
    virtual HRESULT OnApplyChanges() { return S_OK; }
    // Every message of the page's dialog from WM_INITDIALOG on; the result is
    // the dialog procedure's. The default records the window on
    // WM_INITDIALOG and clears it on WM_DESTROY.
    virtual INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    // The page is deleted while its dialog, of another thread, lives on: the
    // dialog no longer calls the page. Let go of what is tied to the window
    // without sending it anything (its thread may not be pumping).
    virtual void OnDialogDetached(HWND /*hwnd*/) {}
    // The help file and context that GetPageInfo reports, the file in a block
    // from CoTaskMemAlloc that the caller frees; asked for after the title.
    // The default names none.
    virtual HRESULT GetPageHelp(LPOLESTR* ppHelpFile, DWORD* pHelpContext) {
        *ppHelpFile = nullptr;
        *pHelpContext = 0;
        return S_OK;
    }

protected:
    HWND m_hwnd;                     // the dialog that Activate created
    HWND m_Dlg;                      // the page's record of its window (WM_INITDIALOG .. WM_DESTROY)
    IPropertyPageSite* m_pPageSite;  // one reference held
    BOOL m_bDirty;
    BOOL m_bObjectSet;
    int m_TitleId;
    int m_DialogId;

    // m_hwnd, or null (and m_hwnd cleared) once that window is gone.
    HWND ActiveDialog();

private:
    // Cuts the link from a dialog that could not be destroyed to this page,
    // and asks the dialog's thread to destroy it.
    void DetachDialog();
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
};
