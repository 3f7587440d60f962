// The compiled-in translation tables, one data file per language in i18n/:
// each line pairs an English UI text with its translation.
#include "ui/i18n/i18n.h"
#include "core/data/settings.h"

namespace {
#define I18N_TABLE(name, file) const i18n_pair name[] = {
#define I18N_END {nullptr, nullptr}};
I18N_TABLE(k_ja, "ja")
#include "ui/i18n/ja.inc"
I18N_END
I18N_TABLE(k_es, "es")
#include "ui/i18n/es.inc"
I18N_END
I18N_TABLE(k_fr, "fr")
#include "ui/i18n/fr.inc"
I18N_END
I18N_TABLE(k_de, "de")
#include "ui/i18n/de.inc"
I18N_END
I18N_TABLE(k_it, "it")
#include "ui/i18n/it.inc"
I18N_END
I18N_TABLE(k_nl, "nl")
#include "ui/i18n/nl.inc"
I18N_END
I18N_TABLE(k_ru, "ru")
#include "ui/i18n/ru.inc"
I18N_END
I18N_TABLE(k_ko, "ko")
#include "ui/i18n/ko.inc"
I18N_END
I18N_TABLE(k_zh_hans, "zh-Hans")
#include "ui/i18n/zh-Hans.inc"
I18N_END
I18N_TABLE(k_zh_hant, "zh-Hant")
#include "ui/i18n/zh-Hant.inc"
I18N_END
I18N_TABLE(k_pt_br, "pt-BR")
#include "ui/i18n/pt-BR.inc"
I18N_END
#undef I18N_TABLE
#undef I18N_END

// By language index over g_language_codes.
const i18n_pair *const k_tables[SETTINGS_LANGUAGES] = {
    nullptr, k_ja, nullptr, k_es, k_fr, k_de, k_it, k_nl, k_ru, k_ko, k_zh_hans, k_zh_hant, k_pt_br};
}  // namespace

const i18n_pair *i18n_table(int lang) { return lang >= 0 && lang < SETTINGS_LANGUAGES ? k_tables[lang] : nullptr; }
