/*
 * Shows the modal GTK question about a history that cannot be opened and turns the answer into a
 * bool. The locale picks one entry of a constant table; the template for the trouble's kind is
 * joined with its optional sentences and its placeholders are filled in, and the result becomes
 * the dialog's secondary text. The same trouble is also printed on standard error before the wait
 * begins. Nothing here touches the history file: the caller gets true for the move and acts on it.
 * Builds with the automation macro can also write the shown texts to a file.
 */
#include "src/shell/history_trouble_dialog.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::shell {
namespace {

// The reason of a trouble other than damage; {subject} is the file or folder it is about.
struct Reason {
  // Compared for equality with the trouble's kind. "other" has no row in the table, so it falls
  // back to the system's text.
  std::string_view kind;
  // A clause without a final full stop, because `cannot_open` puts one after {reason}.
  const char* text;
};

// The table fills these fields by position, and neighbours of the same type can be swapped without
// a word from the compiler: a new field needs its text at the same place in every language.
struct Texts {
  // Exactly two letters: texts_for_locale looks for a separator at index 2.
  std::string_view language;
  const char* title;
  // Also printed on standard error, so that line is in the user's language too.
  const char* primary;
  // {path}, {why}: the file and the database's text.
  const char* damaged;
  // {path}, {pages}: after `damaged` when the file's log still holds changes.
  const char* log_note;
  // {path}, {reason}, {changes}: for any other trouble.
  const char* cannot_open;
  // What {changes} says: nothing was changed, or {changed} was (the program's English text).
  const char* unchanged;
  const char* changed;
  // The underscore in both button texts marks the letter that works with Alt. It differs by
  // language ("_Quit" is Alt+Q, "Za_kończ" is Alt+K), and the two buttons of one language need
  // different letters.
  const char* move_aside;
  const char* quit;
  // Each language fills all ten. A row left out would still compile, as an empty kind with a null
  // text, which must not reach the std::string in explanation().
  Reason reasons[10];
};

// English stays first: texts_for_locale falls back to the entry at index 0.
constexpr Texts kTexts[] = {
    {"en",
     "Velmora",
     "The history cannot be opened",
     "The file {path} is damaged ({why}).\n\nVelmora can move it aside, keeping it under the name "
     "{path}.damaged-…, and start with a new, empty history. Or it can quit and leave everything as it is.",
     "\n\nIts log {path}-wal still holds recent changes (pages: {pages}); moving aside keeps the log with "
     "the file.",
     "The file {path} cannot be opened: {reason}.\n\n{changes} Velmora will quit; mend this and start it "
     "again.",
     "Nothing has been changed.",
     "Not everything is as it was: {changed}.",
     "_Move it aside and start anew",
     "_Quit",
     {{"folder", "{subject} is a folder, not a file"},
      {"pipe", "{subject} is a named pipe, not a file"},
      {"socket", "{subject} is a socket, not a file"},
      {"device", "{subject} leads to a device, not a file"},
      {"other-user", "{subject} belongs to another user, and you may not write it"},
      {"unreadable", "you may not read {subject}"},
      {"read-only-file", "{subject} is read-only"},
      {"read-only-folder", "the folder {subject} is read-only, and the history keeps its side files there"},
      {"disk-full", "the disk that holds {subject} is full"},
      {"not-moved", "it could not be moved aside ({why})"}}},
    {"pl",
     "Velmora",
     "Nie można otworzyć historii",
     "Plik {path} jest uszkodzony ({why}).\n\nVelmora może odłożyć go na bok, zachowując go pod nazwą "
     "{path}.damaged-…, i zacząć z nową, pustą historią. Może też zakończyć działanie i niczego nie "
     "zmieniać.",
     "\n\nJego dziennik {path}-wal wciąż zawiera ostatnie zmiany (stron: {pages}); odłożenie zachowuje "
     "dziennik razem z plikiem.",
     "Nie można otworzyć pliku {path}: {reason}.\n\n{changes} Velmora zakończy działanie; usuń przyczynę i "
     "uruchom ją ponownie.",
     "Niczego nie zmieniono.",
     "Nie wszystko jest tak, jak było: {changed}.",
     "_Odłóż go i zacznij od nowa",
     "Za_kończ",
     {{"folder", "{subject} jest folderem, a nie plikiem"},
      {"pipe", "{subject} jest potokiem nazwanym, a nie plikiem"},
      {"socket", "{subject} jest gniazdem, a nie plikiem"},
      {"device", "{subject} prowadzi do urządzenia, a nie do pliku"},
      {"other-user", "{subject} należy do innego użytkownika i nie możesz go zapisywać"},
      {"unreadable", "nie masz prawa odczytu {subject}"},
      {"read-only-file", "{subject} jest tylko do odczytu"},
      {"read-only-folder",
       "folder {subject} jest tylko do odczytu, a historia trzyma w nim swoje pliki pomocnicze"},
      {"disk-full", "dysk, na którym jest {subject}, jest pełny"},
      {"not-moved", "nie udało się go odłożyć na bok ({why})"}}},
    {"de",
     "Velmora",
     "Der Verlauf kann nicht geöffnet werden",
     "Die Datei {path} ist beschädigt ({why}).\n\nVelmora kann sie beiseitelegen, wobei sie unter dem Namen "
     "{path}.damaged-… erhalten bleibt, und mit einem neuen, leeren Verlauf beginnen. Oder Velmora wird "
     "beendet und alles bleibt, wie es ist.",
     "\n\nIhr Protokoll {path}-wal enthält noch die letzten Änderungen (Seiten: {pages}); beim "
     "Beiseitelegen bleibt das Protokoll bei der Datei.",
     "Die Datei {path} kann nicht geöffnet werden: {reason}.\n\n{changes} Velmora wird beendet; beheben Sie "
     "die Ursache und starten Sie Velmora erneut.",
     "Es wurde nichts verändert.",
     "Nicht alles ist wie zuvor: {changed}.",
     "_Beiseitelegen und neu beginnen",
     "B_eenden",
     {{"folder", "{subject} ist ein Ordner, keine Datei"},
      {"pipe", "{subject} ist eine benannte Pipe, keine Datei"},
      {"socket", "{subject} ist ein Socket, keine Datei"},
      {"device", "{subject} führt zu einem Gerät, nicht zu einer Datei"},
      {"other-user", "{subject} gehört einem anderen Benutzer und darf nicht geschrieben werden"},
      {"unreadable", "{subject} darf nicht gelesen werden"},
      {"read-only-file", "{subject} ist schreibgeschützt"},
      {"read-only-folder",
       "der Ordner {subject} ist schreibgeschützt, und der Verlauf legt dort seine Hilfsdateien ab"},
      {"disk-full", "der Datenträger mit {subject} ist voll"},
      {"not-moved", "sie konnte nicht beiseitegelegt werden ({why})"}}},
    {"fr",
     "Velmora",
     "Impossible d’ouvrir l’historique",
     "Le fichier {path} est endommagé ({why}).\n\nVelmora peut le mettre de côté, en le conservant sous le "
     "nom {path}.damaged-…, et démarrer avec un nouvel historique vide. Ou bien quitter sans rien changer.",
     "\n\nSon journal {path}-wal contient encore les dernières modifications (pages : {pages}) ; la mise "
     "de côté garde le journal avec le fichier.",
     "Le fichier {path} ne peut pas être ouvert : {reason}.\n\n{changes} Velmora va quitter ; corrigez la "
     "cause et relancez-le.",
     "Rien n’a été modifié.",
     "Tout n’est plus comme avant : {changed}.",
     "_Mettre de côté et recommencer",
     "_Quitter",
     {{"folder", "{subject} est un dossier, pas un fichier"},
      {"pipe", "{subject} est un tube nommé, pas un fichier"},
      {"socket", "{subject} est une socket, pas un fichier"},
      {"device", "{subject} mène à un périphérique, pas à un fichier"},
      {"other-user", "{subject} appartient à un autre utilisateur et vous ne pouvez pas y écrire"},
      {"unreadable", "vous ne pouvez pas lire {subject}"},
      {"read-only-file", "{subject} est en lecture seule"},
      {"read-only-folder",
       "le dossier {subject} est en lecture seule, et l’historique y garde ses fichiers annexes"},
      {"disk-full", "le disque qui contient {subject} est plein"},
      {"not-moved", "il n’a pas pu être mis de côté ({why})"}}},
    {"it",
     "Velmora",
     "Impossibile aprire la cronologia",
     "Il file {path} è danneggiato ({why}).\n\nVelmora può metterlo da parte, conservandolo con il nome "
     "{path}.damaged-…, e iniziare con una nuova cronologia vuota. Oppure uscire senza cambiare nulla.",
     "\n\nIl suo registro {path}-wal contiene ancora le ultime modifiche (pagine: {pages}); mettendolo da "
     "parte il registro resta con il file.",
     "Il file {path} non può essere aperto: {reason}.\n\n{changes} Velmora verrà chiuso; risolvi la causa e "
     "avvialo di nuovo.",
     "Non è stato cambiato nulla.",
     "Non tutto è com’era: {changed}.",
     "_Metti da parte e ricomincia",
     "_Esci",
     {{"folder", "{subject} è una cartella, non un file"},
      {"pipe", "{subject} è una pipe con nome, non un file"},
      {"socket", "{subject} è un socket, non un file"},
      {"device", "{subject} porta a un dispositivo, non a un file"},
      {"other-user", "{subject} appartiene a un altro utente e non puoi scriverlo"},
      {"unreadable", "non puoi leggere {subject}"},
      {"read-only-file", "{subject} è di sola lettura"},
      {"read-only-folder",
       "la cartella {subject} è di sola lettura, e la cronologia vi tiene i suoi file ausiliari"},
      {"disk-full", "il disco che contiene {subject} è pieno"},
      {"not-moved", "non è stato possibile metterlo da parte ({why})"}}},
};

// The first of the locale's languages that has texts ("pl_PL.UTF-8" counts as "pl").
const Texts& texts_for_locale() {
  // GLib lists the names in the user's order of preference and ends the list with a null pointer.
  // Going through them in the outer loop lets that order decide, not the table's: with LANGUAGE
  // set to "sv:de", Swedish finds nothing and German is taken.
  for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
    const std::string_view language(*name);
    for (const Texts& texts : kTexts) {
      // The prefix alone would let a three-letter code such as "frp" pass for "fr", so the name
      // must end there or go on with a territory, encoding or modifier. starts_with assures two
      // characters and the size is tested first, so index 2 is read only where it exists.
      if (language.starts_with(texts.language) &&
          (language.size() == 2 || language[2] == '_' || language[2] == '.' || language[2] == '@')) {
        return texts;
      }
    }
  }
  // Reached for a locale such as "C", which matches no entry.
  return kTexts[0];
}

void replace_all(std::string& text, std::string_view key, const std::string& value) {
  // The search goes on behind the inserted value, so a value that contains the key itself is not
  // expanded again and cannot keep the loop going.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

// The secondary text of the question for `trouble`.
std::string explanation(const Texts& texts, const HistoryTroubleShown& trouble) {
  std::string text;
  // The first choice is a finished sentence; the second still holds {changed}, which is filled in
  // further down.
  const std::string changes = trouble.changed.empty() ? texts.unchanged : texts.changed;
  if (trouble.kind == "damaged") {
    text = texts.damaged;
    // Added before the placeholders are filled, so one pass serves both texts: with 3 pages the
    // note reads "(pages: 3)", and with 0 it is left out.
    if (trouble.log_pages > 0) text += texts.log_note;
    // Here only a real change is told; the sentence that nothing was changed belongs to the other
    // troubles.
    if (!trouble.changed.empty()) text += "\n\n" + changes;
  } else {
    // The fallback is itself a placeholder: a kind without a row, such as "other", ends up showing
    // the system's text as its whole reason.
    std::string reason = "{why}";
    for (const Reason& known : texts.reasons) {
      if (known.kind == trouble.kind) reason = known.text;
    }
    text = texts.cannot_open;
    // These two go in first because they bring placeholders of their own. For "folder", {reason}
    // becomes "{subject} is a folder, not a file", and only the later {subject} pass puts the name
    // there; the other way round, the braces would stay on the screen.
    replace_all(text, "{reason}", reason);
    replace_all(text, "{changes}", changes);
  }
  // Filled for both branches. A placeholder the chosen text does not have is simply not found, and
  // {path} may occur several times, as in the name of the damaged copy and of the log.
  replace_all(text, "{changed}", trouble.changed);
  replace_all(text, "{why}", trouble.why);
  replace_all(text, "{subject}", trouble.subject);
  replace_all(text, "{pages}", std::to_string(trouble.log_pages));
  replace_all(text, "{path}", trouble.path);
  return text;
}

#ifdef VELMORA_AUTOMATION_DIALOG_TEXTS
// For the window's tests: the texts the dialog shows (its labels and buttons, one a line) go to
// the file that VELMORA_TEST_DIALOG_TEXTS names once it is on the screen.
void collect_texts(GtkWidget* widget, gpointer out) {
  auto* lines = static_cast<std::string*>(out);
  if (GTK_IS_LABEL(widget)) {
    // gtk_label_get_text gives the text without the mnemonic underscore, so "_Quit" is written as
    // "Quit". A label with line breaks takes several lines.
    lines->append(gtk_label_get_text(GTK_LABEL(widget))).append("\n");
  } else if (GTK_IS_CONTAINER(widget)) {
    // forall also visits a container's internal children, which foreach would pass over; a
    // button's text is found by going down to the label inside it.
    gtk_container_forall(GTK_CONTAINER(widget), collect_texts, out);
  }
}

void write_shown_texts(GtkWidget* dialog) {
  const char* file = g_getenv("VELMORA_TEST_DIALOG_TEXTS");
  // Without a file name no handler is connected, and the dialog behaves as in a build without the
  // macro.
  if (file == nullptr || *file == '\0') return;
  // The lambda must capture nothing to become a plain C callback, so it reads the variable again
  // instead of using `file`.
  g_signal_connect(dialog, "map", G_CALLBACK(+[](GtkWidget* shown, gpointer) {
                     std::string lines(gtk_window_get_title(GTK_WINDOW(shown)));
                     lines.append("\n");
                     collect_texts(shown, &lines);
                     // GLib writes a temporary file and renames it, so a test waiting for the name
                     // to appear does not read half a text. A second question replaces the first
                     // one's texts. A failed write is ignored.
                     g_file_set_contents(g_getenv("VELMORA_TEST_DIALOG_TEXTS"), lines.c_str(),
                                         static_cast<gssize>(lines.size()), nullptr);
                   }),
                   nullptr);
}
#else
// Keeps the call in ask_about_history free of a condition of its own.
void write_shown_texts(GtkWidget*) {}
#endif

}  // namespace

bool ask_about_history(const HistoryTroubleShown& trouble) {
  const Texts& texts = texts_for_locale();
  const bool damaged = trouble.kind == "damaged";
  // There is no parent window, and no stock buttons, since the translated ones are added below.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, damaged ? GTK_MESSAGE_WARNING : GTK_MESSAGE_ERROR,
                             GTK_BUTTONS_NONE, "%s", texts.primary);
  gtk_window_set_title(GTK_WINDOW(dialog), texts.title);
  const std::string secondary = explanation(texts, trouble);
  // The text goes through "%s" because a path may contain a percent sign, which would otherwise be
  // read as a format. It is not parsed as markup either, so "&" and "<" in a name appear as they
  // are.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), texts.quit, GTK_RESPONSE_CLOSE);
  // Nothing to move where nothing is damaged.
  if (damaged) gtk_dialog_add_button(GTK_DIALOG(dialog), texts.move_aside, GTK_RESPONSE_ACCEPT);
  // Enter keeps everything as it is; moving the file aside is a choice of its own.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  // With no parent to be placed over, the question asks for the middle of the screen.
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Must come before gtk_dialog_run, which shows the dialog: a handler connected later would miss
  // its "map" signal.
  write_shown_texts(dialog);
  // Printed before the wait, so the reason can be read in a terminal while the question is still
  // open. `why` is given for each kind, also where the dialog words the reason itself.
  std::fprintf(stderr, "Velmora: %s: %s (%s)\n", texts.primary, trouble.path.c_str(), trouble.why.c_str());
  // Runs a main loop of its own until there is an answer, so other sources of the main context may
  // be dispatched meanwhile. Escape or closing the window returns GTK_RESPONSE_DELETE_EVENT, not
  // the Quit button's response.
  const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
  // gtk_dialog_run leaves the dialog alive, so it is destroyed here.
  gtk_widget_destroy(dialog);
  // Let the window go from the screen before the start goes on or ends.
  while (gtk_events_pending()) gtk_main_iteration();
  // Quit, Escape and a closed window all give false; only the button for moving aside, on a
  // damaged file, gives true.
  return damaged && answer == GTK_RESPONSE_ACCEPT;
}

}  // namespace velmora::shell
