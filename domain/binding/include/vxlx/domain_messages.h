#pragma once
// The nine message classes of the suite's XML documents and every class
// below them, generated at build time from domain/binding/messages.gsoap.h.
// Class names spell "-" as "_" and "_" as "_USCORE"; the aliases below give
// the nine messages their document names.

#include "soapH.h"

using DA_ActivateDomain = DA_USCOREActivateDomain;
using DA_ActivateDomainOutput = DA_USCOREActivateDomainOutput;
using DA_GetAllInfoOutput = DA_USCOREGetAllInfoOutput;
using DA_SetUserInput = DA_USCORESetUserInput;
using DPM_GetAllPoliciesOutput = DPM_USCOREGetAllPoliciesOutput;
using DPM_GetCapabilitiesOutput = DPM_USCOREGetCapabilitiesOutput;
using DPM_SetAllPoliciesInput = DPM_USCORESetAllPoliciesInput;
using QS_GetAuthStatusOutput = QS_USCOREGetAuthStatusOutput;
using TCM_SetUserInput = TCM_USCORESetUserInput;
