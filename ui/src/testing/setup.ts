// Component tests read the Polish source texts: fix the interface language before modules load.
localStorage.setItem('velmora.language', JSON.stringify('pl'));
