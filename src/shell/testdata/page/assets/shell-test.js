// The shell's own test page: shows that the bridge is there, answers, and delivers events.
const status = document.getElementById('status');
const log = document.getElementById('log');

function note(text) {
  const item = document.createElement('li');
  item.textContent = text;
  log.appendChild(item);
}

window.shellTestEvents = [];
const bridge = window.velmoraBridge;
if (!bridge) {
  status.textContent = 'Brak mostu powłoki';
} else {
  bridge.listen('shell-test', (payload) => {
    window.shellTestEvents.push(payload);
    note('event shell-test ' + JSON.stringify(payload));
  });
  bridge.ready();
  bridge.invoke('load_value', { key: 'language' }).then(
    (value) => {
      status.textContent = 'Most powłoki działa';
      note('load_value → ' + JSON.stringify(value));
    },
    (error) => {
      status.textContent = 'Błąd: ' + error;
    },
  );
}
