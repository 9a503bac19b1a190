// The first-run steps, held once in English and once in German with the same ids and
// order. The step texts live here rather than in the catalogues; buttons and messages
// come from the catalogues.
export type StepKind =
  | "intro"
  | "text-input"
  | "choice"
  | "account"
  | "file-handling"
  | "file-manager"
  | "summary"
  | "permission"
  | "clipboard";

export interface StepOption {
  value: string;
  label: string;
  description: string;
}

export interface IntroPage {
  icon: "send" | "message" | "key" | "lock" | string;
  title: string;
  body: string;
}

export interface OnboardingStep {
  id: string;
  kind: StepKind;
  platforms: string[];
  title: string;
  body: string;
  options?: StepOption[];
  intro_pages?: IntroPage[];
}

const ALL = ["desktop", "mobile", "web"];
const DESKTOP = ["desktop"];

export const STEPS_EN: OnboardingStep[] = [
  {
    id: "intro",
    kind: "intro",
    platforms: ALL,
    title: "",
    body: "",
    intro_pages: [
      { icon: "send", title: "Tap a device to send", body: "Nearby devices appear automatically. Pick one to send a file, or drag and drop." },
      { icon: "message", title: "Send text too", body: "Send links, code, or notes to any device in a tap." },
      { icon: "key", title: "Reach distant devices", body: "No shared Wi-Fi? Use a PIN to connect over the internet." },
      { icon: "lock", title: "Private by default", body: "Every transfer is end-to-end encrypted. You control who can see you." },
    ],
  },
  { id: "device_name", kind: "text-input", platforms: ALL, title: "Name this device", body: "This is how it appears to others. You can change it anytime." },
  {
    id: "appearance",
    kind: "choice",
    platforms: ALL,
    title: "Choose your look",
    body: "You can switch anytime in Settings.",
    options: [
      { value: "system", label: "System", description: "Follows your device setting" },
      { value: "light", label: "Light", description: "Bright and clean" },
      { value: "dark", label: "Dark", description: "Easy on the eyes" },
    ],
  },
  {
    id: "visibility",
    kind: "choice",
    platforms: ALL,
    title: "Who can see this device?",
    body: "Controls who can discover you to send things. PIN pairing and your own devices always work.",
    options: [
      { value: "everyone", label: "Everyone nearby", description: "Anyone on your network can see you. Best for getting started." },
      { value: "contacts_only", label: "Contacts only", description: "Only people you've added as contacts (requires an account)." },
      { value: "none", label: "No one", description: "Stay hidden — only PIN pairing and your own devices reach you." },
    ],
  },
  { id: "notifications", kind: "permission", platforms: ["mobile"], title: "Allow notifications", body: "So you know when something arrives." },
  {
    id: "account",
    kind: "account",
    platforms: ALL,
    title: "Sign in for more",
    body: "An account lets you auto-discover your own devices on any network and add contacts. Totally optional — local sharing works without one.",
  },
  { id: "file_handling", kind: "file-handling", platforms: DESKTOP, title: "Where should files go?", body: "Choose where received files are saved." },
  {
    id: "file_manager",
    kind: "file-manager",
    platforms: DESKTOP,
    title: "Send from your file manager",
    body: "Right-click any file or folder and choose Send with Veltrino. Veltrino opens with the files ready - just pick a device.",
  },
  { id: "clipboard", kind: "clipboard", platforms: ["mobile", "web"], title: "Set up the clipboard", body: "Paste what you copied on another device." },
  { id: "summary", kind: "summary", platforms: ALL, title: "You're all set", body: "Everything here can be changed anytime in Settings." },
];

const GERMAN: Record<string, Partial<OnboardingStep>> = {
  intro: {
    intro_pages: [
      { icon: "send", title: "Tippe ein Gerät an zum Senden", body: "Geräte in der Nähe erscheinen automatisch. Wähle eines aus, um eine Datei zu senden, oder zieh sie einfach hinein." },
      { icon: "message", title: "Auch Text senden", body: "Sende Links, Code oder Notizen mit einem Tipp an jedes Gerät." },
      { icon: "key", title: "Entfernte Geräte erreichen", body: "Kein gemeinsames WLAN? Nutze eine PIN, um dich über das Internet zu verbinden." },
      { icon: "lock", title: "Privat von Haus aus", body: "Jede Übertragung ist Ende-zu-Ende-verschlüsselt. Du bestimmst, wer dich sehen kann." },
    ],
  },
  device_name: { title: "Benenne dieses Gerät", body: "So erscheint es bei anderen. Du kannst den Namen jederzeit ändern." },
  appearance: {
    title: "Wähle dein Aussehen",
    body: "Du kannst es jederzeit in den Einstellungen ändern.",
    options: [
      { value: "system", label: "System", description: "Folgt der Einstellung deines Geräts" },
      { value: "light", label: "Hell", description: "Klar und aufgeräumt" },
      { value: "dark", label: "Dunkel", description: "Schonend für die Augen" },
    ],
  },
  visibility: {
    title: "Wer darf dieses Gerät sehen?",
    body: "Legt fest, wer dich zum Senden finden kann. PIN-Kopplung und deine eigenen Geräte funktionieren immer.",
    options: [
      { value: "everyone", label: "Alle in der Nähe", description: "Jeder in deinem Netzwerk kann dich sehen. Ideal für den Anfang." },
      { value: "contacts_only", label: "Nur Kontakte", description: "Nur Personen, die du als Kontakt hinzugefügt hast (erfordert ein Konto)." },
      { value: "none", label: "Niemand", description: "Bleib verborgen – nur PIN-Kopplung und deine eigenen Geräte erreichen dich." },
    ],
  },
  notifications: { title: "Benachrichtigungen erlauben", body: "Damit du weißt, wenn etwas ankommt." },
  account: {
    title: "Melde dich an für mehr",
    body: "Mit einem Konto findest du deine eigenen Geräte automatisch in jedem Netzwerk und fügst Kontakte hinzu. Völlig optional – lokales Teilen funktioniert auch ohne.",
  },
  file_handling: { title: "Wohin mit den Dateien?", body: "Wähle, wo empfangene Dateien gespeichert werden." },
  file_manager: {
    title: "Aus dem Dateimanager senden",
    body: "Klicke mit der rechten Maustaste auf eine Datei oder einen Ordner und wähle Mit Veltrino senden. Veltrino öffnet sich mit den Dateien - du wählst nur noch ein Gerät.",
  },
  clipboard: { title: "Zwischenablage einrichten", body: "Füge ein, was du auf einem anderen Gerät kopiert hast." },
  summary: { title: "Alles bereit", body: "Alles hier lässt sich jederzeit in den Einstellungen ändern." },
};

export const STEPS_DE: OnboardingStep[] = STEPS_EN.map((step) => ({ ...step, ...GERMAN[step.id] }));

// The table for a language code (German for any code starting "de"), filtered to the
// steps the platform shows.
export function stepsFor(platform: string, languageCode: string): OnboardingStep[] {
  const table = languageCode.toLowerCase().startsWith("de") ? STEPS_DE : STEPS_EN;
  return table.filter((step) => step.platforms.includes(platform));
}
