#pragma once

// The brand type per language: which families a language's labels are set in, and the switch
// of the fonts already made when the language changes.

#include <QString>
#include <QStringList>

namespace velmor::design {

// The brand's families for the language of `localeName` ("ar", "ja", "zh_Hant"): those of
// VelmorTypography::brandFamilies, with the script's Noto face first for Arabic, Chinese and
// Japanese. Those faces are made in fewer weights than Manrope; a Latin word inside their labels
// must come out at the weight the script gets.
QStringList brandFamiliesFor(const QString &localeName);

// After a language change: the application's font, when it is the brand's, and every widget's
// own brand font get the families of the language now shown.
void followLanguage();

} // namespace velmor::design
