#include "src/shell/history_trouble_dialog.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::shell {
namespace {

struct Texts {
  std::string_view language;
  const char* title;
  const char* primary;
  // {path}, {why}: the file and the database's text.
  const char* secondary;
  const char* move_aside;
  const char* quit;
};

constexpr Texts kTexts[] = {
    {"en", "Velmora", "The history cannot be opened",
     "The file {path} is damaged ({why}).\n\nVelmora can move it aside, keeping it under the name "
     "{path}.damaged-…, and start with a new, empty history. Or it can quit and leave everything as it is.",
     "_Move it aside and start anew", "_Quit"},
    {"pl", "Velmora", "Nie można otworzyć historii",
     "Plik {path} jest uszkodzony ({why}).\n\nVelmora może odłożyć go na bok, zachowując go pod nazwą "
     "{path}.damaged-…, i zacząć z nową, pustą historią. Może też zakończyć działanie i niczego nie "
     "zmieniać.",
     "_Odłóż go i zacznij od nowa", "Za_kończ"},
    {"de", "Velmora", "Der Verlauf kann nicht geöffnet werden",
     "Die Datei {path} ist beschädigt ({why}).\n\nVelmora kann sie beiseitelegen, wobei sie unter dem Namen "
     "{path}.damaged-… erhalten bleibt, und mit einem neuen, leeren Verlauf beginnen. Oder Velmora wird "
     "beendet und alles bleibt, wie es ist.",
     "_Beiseitelegen und neu beginnen", "B_eenden"},
    {"fr", "Velmora", "Impossible d’ouvrir l’historique",
     "Le fichier {path} est endommagé ({why}).\n\nVelmora peut le mettre de côté, en le conservant sous le "
     "nom {path}.damaged-…, et démarrer avec un nouvel historique vide. Ou bien quitter sans rien changer.",
     "_Mettre de côté et recommencer", "_Quitter"},
    {"it", "Velmora", "Impossibile aprire la cronologia",
     "Il file {path} è danneggiato ({why}).\n\nVelmora può metterlo da parte, conservandolo con il nome "
     "{path}.damaged-…, e iniziare con una nuova cronologia vuota. Oppure uscire senza cambiare nulla.",
     "_Metti da parte e ricomincia", "_Esci"},
};

// The first of the locale's languages that has texts ("pl_PL.UTF-8" counts as "pl").
const Texts& texts_for_locale() {
  for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
    const std::string_view language(*name);
    for (const Texts& texts : kTexts) {
      if (language.starts_with(texts.language) &&
          (language.size() == 2 || language[2] == '_' || language[2] == '.' || language[2] == '@')) {
        return texts;
      }
    }
  }
  return kTexts[0];
}

void replace_all(std::string& text, std::string_view key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

std::string filled(std::string text, const std::string& path, const std::string& why) {
  replace_all(text, "{why}", why);
  replace_all(text, "{path}", path);
  return text;
}

#ifdef VELMORA_AUTOMATION_DIALOG_TEXTS
// For the window's tests: the texts the dialog shows (its labels and buttons, one a line) go to
// the file that VELMORA_TEST_DIALOG_TEXTS names once it is on the screen.
void collect_texts(GtkWidget* widget, gpointer out) {
  auto* lines = static_cast<std::string*>(out);
  if (GTK_IS_LABEL(widget)) {
    lines->append(gtk_label_get_text(GTK_LABEL(widget))).append("\n");
  } else if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), collect_texts, out);
  }
}

void write_shown_texts(GtkWidget* dialog) {
  const char* file = g_getenv("VELMORA_TEST_DIALOG_TEXTS");
  if (file == nullptr || *file == '\0') return;
  g_signal_connect(dialog, "map", G_CALLBACK(+[](GtkWidget* shown, gpointer) {
                     std::string lines(gtk_window_get_title(GTK_WINDOW(shown)));
                     lines.append("\n");
                     collect_texts(shown, &lines);
                     g_file_set_contents(g_getenv("VELMORA_TEST_DIALOG_TEXTS"), lines.c_str(),
                                         static_cast<gssize>(lines.size()), nullptr);
                   }),
                   nullptr);
}
#else
void write_shown_texts(GtkWidget*) {}
#endif

}  // namespace

bool ask_to_move_damaged_history(const std::string& path, const std::string& why) {
  const Texts& texts = texts_for_locale();
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                             "%s", texts.primary);
  gtk_window_set_title(GTK_WINDOW(dialog), texts.title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           filled(texts.secondary, path, why).c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), texts.quit, GTK_RESPONSE_CLOSE, texts.move_aside,
                         GTK_RESPONSE_ACCEPT, nullptr);
  // Enter keeps everything as it is; moving the file aside is a choice of its own.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  write_shown_texts(dialog);
  std::fprintf(stderr, "Velmora: %s: %s (%s)\n", texts.primary, path.c_str(), why.c_str());
  const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window go from the screen before the start goes on or ends.
  while (gtk_events_pending()) gtk_main_iteration();
  return answer == GTK_RESPONSE_ACCEPT;
}

}  // namespace velmora::shell
