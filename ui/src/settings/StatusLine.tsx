// StatusLine: a section's one status text, shown while there is one.

import { show_message, type Message } from './message';

export function StatusLine({ message }: { message: Message | null }) {
  if (!message) return null;
  return (
    <p className="settings-status" role="status">
      {show_message(message)}
    </p>
  );
}
