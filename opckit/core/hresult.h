#pragma once
// Result codes of the kit's operations, with the values the OPC world uses:
// the platform's HRESULT and its codes, named here without the namespace.
#include "platform/win_base.h"

using plat::DWORD;
using plat::HRESULT;

using plat::E_FAIL;
using plat::E_INVALIDARG;
using plat::E_NOTIMPL;
using plat::E_OUTOFMEMORY;
using plat::S_FALSE;
using plat::S_OK;

using plat::FAILED;
using plat::HRESULT_FROM_WIN32;
using plat::SUCCEEDED;
