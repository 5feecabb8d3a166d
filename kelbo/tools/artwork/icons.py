#!/usr/bin/env python3
"""Writes the application's SVG icons and illustrations into kelbo/assets.

One line style for every icon: a 24 x 24 box, white strokes 1.5 wide with round caps and joins,
no fills except the few solid variants. Run from the repository root:  python3 kelbo/tools/artwork/icons.py
"""
import math
import os
import sys

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "assets")

HEAD = ('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" '
        'fill="none" stroke="#FFFFFF" stroke-width="1.5" stroke-linecap="round" '
        'stroke-linejoin="round">')

SHIELD = "M12 2.8l7 2.6v5.4c0 4.6-3 8.4-7 10.4-4-2-7-5.8-7-10.4V5.4z"
GLOBE = ('<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/>'
         '<path d="M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z"/>')
LOCK = '<rect x="5" y="10.5" width="14" height="10" rx="2.5"/><path d="M8 10.5V8a4 4 0 0 1 8 0v2.5"/>'


def star_points(cx, cy, r_out, r_in):
    pts = []
    for i in range(10):
        a = -math.pi / 2 + i * math.pi / 5
        r = r_out if i % 2 == 0 else r_in
        pts.append(f"{cx + r * math.cos(a):.2f},{cy + r * math.sin(a):.2f}")
    return " ".join(pts)


STAR = star_points(12, 12.4, 9, 4)

ICONS = {
    "ic_aes256": LOCK + '<path d="M12 14.2v2.6"/><circle cx="12" cy="14" r="0.6"/>',
    "ic_arrow_down": '<path d="M12 5v14M6 13l6 6 6-6"/>',
    "ic_arrow_right": '<path d="M5 12h14M13 6l6 6-6 6"/>',
    "ic_back": '<path d="M15 5l-7 7 7 7"/>',
    "ic_cat_ai": '<path d="M12 3l1.8 4.7L18.5 9.5l-4.7 1.8L12 16l-1.8-4.7L5.5 9.5l4.7-1.8z"/>'
                 '<path d="M18 15l.8 2.2L21 18l-2.2.8L18 21l-.8-2.2L15 18l2.2-.8z"/>',
    "ic_cat_basic": '<path d="' + SHIELD + '"/>',
    "ic_cat_business": '<rect x="3" y="7" width="18" height="13" rx="2.5"/>'
                       '<path d="M9 7V5.5A1.5 1.5 0 0 1 10.5 4h3A1.5 1.5 0 0 1 15 5.5V7M3 12.5h18"/>',
    "ic_cat_gaming": '<path d="M7.5 7h9a4.5 4.5 0 0 1 4.4 5.4l-.8 4a2.6 2.6 0 0 1-4.5 1.2L14 16h-4'
                     'l-1.6 1.6a2.6 2.6 0 0 1-4.5-1.2l-.8-4A4.5 4.5 0 0 1 7.5 7z"/>'
                     '<path d="M8 10v4M6 12h4"/><circle cx="15.5" cy="11" r=".5"/><circle cx="17" cy="13" r=".5"/>',
    "ic_cat_streaming": '<rect x="3" y="5" width="18" height="12" rx="2.5"/><path d="M8 21h8M10.5 8.5v5l4-2.5z"/>',
    "ic_chevron_right": '<path d="M9 5l7 7-7 7"/>',
    "ic_close": '<path d="M6 6l12 12M18 6L6 18"/>',
    "ic_countries": '<path d="M4 21V4M4 4h12l-2 4 2 4H4"/>',
    "ic_crown": '<path d="M4 18h16M5 15l-1.5-8 5 3.5L12 5l3.5 5.5 5-3.5L19 15z"/>',
    "ic_danger": '<path d="M12 3.5L21.5 20h-19z"/><path d="M12 10v4.5"/><circle cx="12" cy="17.2" r=".4"/>',
    "ic_danger_circle": '<circle cx="12" cy="12" r="9"/><path d="M12 7.5v5.5"/><circle cx="12" cy="16.2" r=".4"/>',
    "ic_dns_clean": '<rect x="3.5" y="4" width="17" height="6.5" rx="2"/><rect x="3.5" y="13.5" width="17" height="6.5" rx="2"/>'
                    '<path d="M7 7.2h.01M7 16.7h.01M12 16.7l1.5 1.5 3-3"/>',
    "ic_document": '<path d="M14 3H7.5A2.5 2.5 0 0 0 5 5.5v13A2.5 2.5 0 0 0 7.5 21h9a2.5 2.5 0 0 0 2.5-2.5V8z"/>'
                   '<path d="M14 3v5h5M9 13h6M9 17h4"/>',
    "ic_eye": '<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>',
    "ic_eye_slash": '<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/>'
                    '<circle cx="12" cy="12" r="3"/><path d="M4 4l16 16"/>',
    "ic_global": GLOBE,
    "ic_globe": GLOBE + '<path d="M5 7.5h14M5 16.5h14"/>',
    "ic_ip_hidden": '<path d="M12 21s-6.5-5.6-6.5-11a6.5 6.5 0 0 1 13 0c0 5.4-6.5 11-6.5 11z"/><path d="M9.5 9.5l5 5M14.5 9.5l-5 5"/>',
    "ic_kill_switch": '<path d="' + SHIELD + '"/><path d="M12 7.5v4.5M9.2 9.4a4 4 0 1 0 5.6 0"/>',
    "ic_letter": '<rect x="3" y="5" width="18" height="14" rx="2.5"/><path d="M3.5 6.5l8.5 6.5 8.5-6.5"/>',
    "ic_location_tick": '<path d="M12 21s-6.5-5.6-6.5-11a6.5 6.5 0 0 1 13 0c0 5.4-6.5 11-6.5 11z"/><path d="M9.3 10l1.9 1.9 3.6-3.6"/>',
    "ic_lock": LOCK + '<circle cx="12" cy="15.5" r="1.2"/>',
    "ic_low_ping": '<path d="M4 20v-3M9 20v-6M14 20v-9M19 20V5"/>',
    "ic_no_logs": '<path d="M14 3H7.5A2.5 2.5 0 0 0 5 5.5v13A2.5 2.5 0 0 0 7.5 21h9a2.5 2.5 0 0 0 2.5-2.5V8z"/>'
                  '<path d="M14 3v5h5M9.5 12.5l5 5M14.5 12.5l-5 5"/>',
    "ic_no_trackers": '<circle cx="12" cy="12" r="8.5"/><path d="M6 6l12 12"/><circle cx="12" cy="12" r="3"/>',
    "ic_power": '<path d="M12 3v8.5"/><path d="M7 6.2a8 8 0 1 0 10 0"/>',
    "ic_power_solid": None,  # filled, below
    "ic_restart": '<path d="M20 12a8 8 0 1 1-2.3-5.7"/><path d="M20 4v5h-5"/>',
    "ic_settings": '<circle cx="12" cy="12" r="3"/><path d="M12 2.8l1.6 2.4 2.8-.6.6 2.8 2.4 1.6-1.4 2.5 1.4 2.5-2.4 1.6-.6 2.8-2.8-.6L12 21.2'
                   'l-1.6-2.4-2.8.6-.6-2.8-2.4-1.6 1.4-2.5-1.4-2.5 2.4-1.6.6-2.8 2.8.6z"/>',
    "ic_share": '<circle cx="17.5" cy="5.5" r="2.5"/><circle cx="6.5" cy="12" r="2.5"/><circle cx="17.5" cy="18.5" r="2.5"/>'
                '<path d="M8.7 10.7l6.6-3.9M8.7 13.3l6.6 3.9"/>',
    "ic_shield_check": '<path d="' + SHIELD + '"/><path d="M8.8 12l2.2 2.2 4.2-4.4"/>',
    "ic_smartphone": '<rect x="6.5" y="2.5" width="11" height="19" rx="2.5"/><path d="M10.5 18.5h3"/>',
    "ic_speed": '<path d="M4.5 17a8.5 8.5 0 1 1 15 0"/><path d="M12 13.5l4-4.5"/><circle cx="12" cy="14" r="1.2"/>',
    "ic_star": None,  # filled, below
    "ic_star_outline": f'<polygon points="{STAR}"/>',
    "ic_streaming": '<circle cx="12" cy="12" r="2"/><path d="M8.2 15.8a5.4 5.4 0 0 1 0-7.6M15.8 8.2a5.4 5.4 0 0 1 0 7.6'
                    'M5.4 18.6a9.3 9.3 0 0 1 0-13.2M18.6 5.4a9.3 9.3 0 0 1 0 13.2"/>',
    "ic_tab_killswitch": '<path d="' + SHIELD + '"/><path d="M9.5 12h5"/>',
    "ic_tab_multihop": '<circle cx="5.5" cy="17.5" r="2.5"/><circle cx="18.5" cy="6.5" r="2.5"/>'
                       '<path d="M8 17.5h5.5a3 3 0 0 0 0-6h-3a3 3 0 0 1 0-6H16"/>',
    "ic_tab_tools": '<path d="M14.5 6.5a4 4 0 0 0 5 5l-8 8a2.1 2.1 0 0 1-3-3l8-8a4 4 0 0 0-2-2z"/>'
                    '<path d="M14.5 6.5L17 4l3 3-2.5 2.5"/>',
    "ic_tab_vpn": '<path d="' + SHIELD + '"/><circle cx="12" cy="11" r="2"/><path d="M12 13v3"/>',
    "ic_tooltip_tail": None,  # filled, below
    "ic_trash": '<path d="M4 6.5h16M9.5 6.5V4.5h5v2M6.5 6.5l1 13a1.5 1.5 0 0 0 1.5 1.5h6a1.5 1.5 0 0 0 1.5-1.5l1-13'
                'M10 10.5v6M14 10.5v6"/>',
    "ic_wifi": '<path d="M2.5 9a14 14 0 0 1 19 0M5.5 12.3a9.5 9.5 0 0 1 13 0M8.6 15.5a5 5 0 0 1 6.8 0"/>'
               '<circle cx="12" cy="19" r=".8"/>',
}

SOLID = {
    # The symbol is cut out of the disc, not painted on it: every use tints the icon one colour,
    # which would paint a drawn symbol over and leave a blank disc.
    "ic_power_solid": ('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">'
                       '<defs><mask id="cut"><rect width="24" height="24" fill="#FFFFFF"/>'
                       '<g fill="none" stroke="#000000" stroke-width="1.8" stroke-linecap="round">'
                       '<path d="M12 6.5v5"/><path d="M8.6 8.6a5 5 0 1 0 6.8 0"/></g></mask></defs>'
                       '<circle cx="12" cy="12" r="10" fill="#FFFFFF" mask="url(#cut)"/></svg>'),
    "ic_star": ('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">'
                f'<polygon points="{STAR}" fill="#FFFFFF" stroke="#FFFFFF" stroke-width="1.5" '
                'stroke-linejoin="round"/></svg>'),
    "ic_tooltip_tail": ('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="12" viewBox="0 0 24 12">'
                        '<path d="M0 0h24L13.4 10.6a2 2 0 0 1-2.8 0z" fill="#FFFFFF" fill-opacity="0.24"/></svg>'),
}


def illustration(name, w, h, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}" '
            f'fill="none" stroke="#FFFFFF" stroke-linecap="round" stroke-linejoin="round">{body}</svg>')


def glow_defs(gid, colour):
    return (f'<defs><radialGradient id="{gid}" cx="50%" cy="50%" r="50%">'
            f'<stop offset="0" stop-color="{colour}" stop-opacity="0.55"/>'
            f'<stop offset="1" stop-color="{colour}" stop-opacity="0"/></radialGradient></defs>')


def globe_lines(cx, cy, r, sw):
    parts = [f'<circle cx="{cx}" cy="{cy}" r="{r}" stroke-width="{sw}"/>']
    for k in (0.35, 0.7):
        parts.append(f'<ellipse cx="{cx}" cy="{cy}" rx="{r * k:.1f}" ry="{r}" stroke-width="{sw * 0.6:.2f}" stroke-opacity="0.7"/>')
    for k in (-0.5, 0, 0.5):
        y = cy + r * k
        half = math.sqrt(max(0.0, r * r - (r * k) ** 2))
        parts.append(f'<path d="M{cx - half:.1f} {y:.1f}H{cx + half:.1f}" stroke-width="{sw * 0.6:.2f}" stroke-opacity="0.7"/>')
    return "".join(parts)


def world_map():
    # A field of dots whose density sketches land masses, drawn from a few ellipses.
    blobs = [(150, 110, 95, 60), (205, 255, 45, 80), (370, 100, 70, 45), (395, 220, 55, 85),
             (520, 120, 120, 70), (585, 290, 45, 30), (330, 60, 25, 15)]
    dots = []
    for y in range(12, 388, 12):
        for x in range(12, 668, 12):
            inside = any(((x - bx) / rx) ** 2 + ((y - by) / ry) ** 2 <= 1 for bx, by, rx, ry in blobs)
            if inside:
                dots.append(f'<circle cx="{x}" cy="{y}" r="2.2"/>')
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="676" height="398" viewBox="0 0 676 398">'
            '<g fill="#FFFFFF" fill-opacity="0.10">' + "".join(dots) + '</g></svg>')


ILLUSTRATIONS = {
    "onboarding_globe": illustration("g", 280, 280, glow_defs("gl", "#5B7CFA") +
                                     '<circle cx="140" cy="140" r="130" fill="url(#gl)" stroke="none"/>' +
                                     globe_lines(140, 140, 96, 3)),
    "onboarding_hero_static": illustration("h", 320, 320, glow_defs("gh", "#5B7CFA") +
                                           '<circle cx="160" cy="160" r="150" fill="url(#gh)" stroke="none"/>'
                                           '<path transform="translate(64 56) scale(8)" d="' + SHIELD +
                                           '" stroke-width="0.4"/><path d="M128 168l24 24 44-46" stroke-width="6"/>'),
    "onboarding_hero_static_2": illustration("h2", 320, 320, glow_defs("gh2", "#03DAC6") +
                                             '<circle cx="160" cy="160" r="150" fill="url(#gh2)" stroke="none"/>' +
                                             globe_lines(160, 160, 90, 3) +
                                             '<circle cx="160" cy="160" r="120" stroke-width="2" stroke-dasharray="4 10"/>'),
    "onboarding_hero_static_3": illustration("h3", 320, 320, glow_defs("gh3", "#9CC3FF") +
                                             '<circle cx="160" cy="160" r="150" fill="url(#gh3)" stroke="none"/>'
                                             '<path d="M80 210a80 80 0 1 1 160 0" stroke-width="6"/>'
                                             '<path d="M160 190l40-46" stroke-width="6"/><circle cx="160" cy="192" r="9" stroke-width="5"/>'),
    "onboarding_key": illustration("k", 280, 280, glow_defs("gk", "#5B7CFA") +
                                   '<circle cx="140" cy="140" r="130" fill="url(#gk)" stroke="none"/>'
                                   '<circle cx="104" cy="140" r="36" stroke-width="6"/>'
                                   '<path d="M140 140h76M196 140v24M176 140v16" stroke-width="6"/>'),
    "onboarding_shield": illustration("s", 280, 280, glow_defs("gs", "#5B7CFA") +
                                      '<circle cx="140" cy="140" r="130" fill="url(#gs)" stroke="none"/>'
                                      '<path transform="translate(56 50) scale(7)" d="' + SHIELD +
                                      '" stroke-width="0.45"/>' + '<g transform="translate(104 124) scale(3)">' +
                                      LOCK.replace('<rect', '<rect stroke-width="1.2"').replace('<path', '<path stroke-width="1.2"') + '</g>'),
    "tool_bg_geo": illustration("tg", 200, 120, '<g stroke-opacity="0.35" stroke-width="1.5">' +
                                globe_lines(150, 70, 60, 1.5) + '</g>'
                                '<path d="M60 88s-18-15.5-18-30.5a18 18 0 0 1 36 0c0 15-18 30.5-18 30.5z" stroke-width="3"/>'
                                '<circle cx="60" cy="57" r="6" stroke-width="3"/>'),
    "tool_bg_speed": illustration("ts", 200, 120, '<path d="M40 100a60 60 0 1 1 120 0" stroke-width="3" stroke-opacity="0.4"/>'
                                  '<path d="M40 100a60 60 0 0 1 96-48" stroke-width="5"/>'
                                  '<path d="M100 100l30-36" stroke-width="4"/><circle cx="100" cy="100" r="6" stroke-width="3"/>'),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    count = 0
    for name, body in ICONS.items():
        svg = SOLID[name] if body is None else HEAD + body + "</svg>"
        with open(os.path.join(OUT, name + ".svg"), "w") as f:
            f.write(svg + "\n")
        count += 1
    for name, svg in ILLUSTRATIONS.items():
        with open(os.path.join(OUT, name + ".svg"), "w") as f:
            f.write(svg + "\n")
        count += 1
    with open(os.path.join(OUT, "world_map.svg"), "w") as f:
        f.write(world_map() + "\n")
    count += 1
    print(f"wrote {count} SVG files", file=sys.stderr)


if __name__ == "__main__":
    main()
