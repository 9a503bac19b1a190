// The few line icons the frame draws, as inline SVG so nothing is fetched.
import type { ReactNode } from "react";

function Icon({ size = 16, children, strokeWidth = 2 }: { size?: number; children: ReactNode; strokeWidth?: number }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

type IconProps = { size?: number; strokeWidth?: number };

export const MinimizeIcon = (p: IconProps) => <Icon {...p}><path d="M5 12h14" /></Icon>;
export const MaximizeIcon = (p: IconProps) => <Icon {...p}><rect x="5" y="5" width="14" height="14" rx="2" /></Icon>;
export const CloseIcon = (p: IconProps) => <Icon {...p}><path d="M6 6l12 12M18 6L6 18" /></Icon>;
export const CheckIcon = (p: IconProps) => <Icon {...p}><path d="M5 12l5 5L20 7" /></Icon>;
export const InfoIcon = (p: IconProps) => <Icon {...p}><path d="M12 8h.01M11 12h1v5h1" /></Icon>;
export const WarningIcon = (p: IconProps) => (
  <Icon {...p}><path d="M12 3l10 18H2L12 3z" /><path d="M12 10v4M12 17h.01" /></Icon>
);
export const ErrorIcon = (p: IconProps) => (
  <Icon {...p}><circle cx="12" cy="12" r="9" /><path d="M9 9l6 6M15 9l-6 6" /></Icon>
);
export const DownloadIcon = (p: IconProps) => <Icon {...p}><path d="M12 4v11M7 10l5 5 5-5M5 20h14" /></Icon>;
export const WifiIcon = (p: IconProps) => (
  <Icon {...p}><path d="M2 9a15 15 0 0120 0M5 12.5a10 10 0 0114 0M8.5 16a5 5 0 017 0M12 19.5h.01" /></Icon>
);
export const TimerIcon = (p: IconProps) => <Icon {...p}><circle cx="12" cy="13" r="8" /><path d="M12 9v4l2 2M10 2h4" /></Icon>;
export const DevicesIcon = (p: IconProps) => (
  <Icon {...p}><rect x="3" y="4" width="14" height="10" rx="1" /><path d="M1 18h18M19 8h3v10h-3z" /></Icon>
);
export const HistoryIcon = (p: IconProps) => <Icon {...p}><path d="M3 12a9 9 0 109-9 9 9 0 00-7 3.3M3 3v4h4M12 7v5l3 3" /></Icon>;
export const SettingsIcon = (p: IconProps) => (
  <Icon {...p}>
    <circle cx="12" cy="12" r="3" />
    <path d="M19.4 15a1.7 1.7 0 00.3 1.8l.1.1a2 2 0 11-2.8 2.8l-.1-.1a1.7 1.7 0 00-1.8-.3 1.7 1.7 0 00-1 1.5V21a2 2 0 11-4 0v-.1a1.7 1.7 0 00-1.1-1.5 1.7 1.7 0 00-1.8.3l-.1.1a2 2 0 11-2.8-2.8l.1-.1a1.7 1.7 0 00.3-1.8 1.7 1.7 0 00-1.5-1H3a2 2 0 110-4h.1a1.7 1.7 0 001.5-1.1 1.7 1.7 0 00-.3-1.8l-.1-.1a2 2 0 112.8-2.8l.1.1a1.7 1.7 0 001.8.3H9a1.7 1.7 0 001-1.5V3a2 2 0 114 0v.1a1.7 1.7 0 001 1.5 1.7 1.7 0 001.8-.3l.1-.1a2 2 0 112.8 2.8l-.1.1a1.7 1.7 0 00-.3 1.8V9a1.7 1.7 0 001.5 1H21a2 2 0 110 4h-.1a1.7 1.7 0 00-1.5 1z" />
  </Icon>
);
export const PersonIcon = (p: IconProps) => <Icon {...p}><circle cx="12" cy="8" r="4" /><path d="M4 21a8 8 0 0116 0" /></Icon>;
export const LaptopIcon = (p: IconProps) => <Icon {...p}><rect x="4" y="5" width="16" height="11" rx="1" /><path d="M2 19h20" /></Icon>;
export const TabletIcon = (p: IconProps) => <Icon {...p}><rect x="5" y="2" width="14" height="20" rx="2" /><path d="M12 18h.01" /></Icon>;
export const GlobeIcon = (p: IconProps) => (
  <Icon {...p}><circle cx="12" cy="12" r="9" /><path d="M3 12h18M12 3a14 14 0 010 18M12 3a14 14 0 000 18" /></Icon>
);
export const PhoneIcon = (p: IconProps) => <Icon {...p}><rect x="7" y="2" width="10" height="20" rx="2" /><path d="M11 18h2" /></Icon>;
export const IosPhoneIcon = (p: IconProps) => (
  <Icon {...p}><rect x="6" y="2" width="12" height="20" rx="3" /><circle cx="9.5" cy="5.5" r=".8" /><circle cx="11.5" cy="5.5" r=".8" /><circle cx="10.5" cy="7.3" r=".8" /></Icon>
);
export const AndroidPhoneIcon = (p: IconProps) => (
  <Icon {...p}><rect x="6" y="2" width="12" height="20" rx="2" /><path d="M8.5 5.5h7" /></Icon>
);
export const UploadCloudIcon = (p: IconProps) => (
  <Icon {...p}><path d="M7 18a4 4 0 01-.6-8A6 6 0 0118 9a4 4 0 01-1 9" /><path d="M12 12v8M9 15l3-3 3 3" /></Icon>
);
export const TextDocumentIcon = (p: IconProps) => (
  <Icon {...p}><path d="M6 2h9l5 5v15H6z" /><path d="M9 12h7M9 16h7M9 8h3" /></Icon>
);
export const LinkIcon = (p: IconProps) => (
  <Icon {...p}><path d="M10 14a4 4 0 005.7 0l3-3a4 4 0 00-5.7-5.7l-1 1" /><path d="M14 10a4 4 0 00-5.7 0l-3 3a4 4 0 005.7 5.7l1-1" /></Icon>
);
export const ShieldIcon = (p: IconProps) => <Icon {...p}><path d="M12 2l8 4v6c0 5-3.5 8.5-8 10-4.5-1.5-8-5-8-10V6z" /></Icon>;
export const BubbleIcon = (p: IconProps) => <Icon {...p}><path d="M4 4h16v12H9l-5 4z" /></Icon>;
export const QuestionIcon = (p: IconProps) => (
  <Icon {...p}><circle cx="12" cy="12" r="9" /><path d="M9.5 9a2.5 2.5 0 115 .5c0 1.5-2.5 2-2.5 3.5M12 17h.01" /></Icon>
);
