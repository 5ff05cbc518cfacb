// A small registrar for registration scripts of the usual form: a root (HKCR or HKLM)
// holding nested keys, each perhaps with a default value ("= s 'text'"), named values
// ("val Name = s 'text'") and the flags ForceRemove (deleted with its subkeys and written
// anew at registration) and NoRemove (kept at unregistration while its subkeys go).
// %NAME% in the script is replaced from the replacement table before it is read.
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {...} = s 'Class'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//           }
//       }
//   }
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/win_thread.h"

typedef std::vector<std::pair<std::string, std::string>> win_registrar_replacements;

// register_keys true writes the script's keys, false removes them. 0, or -1 for a script
// that does not parse (nothing written), -2 when the registry refused a change.
int win_registrar_run(const char* script, const win_registrar_replacements& replacements,
                      bool register_keys);
