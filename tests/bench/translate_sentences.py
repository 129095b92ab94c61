"""The English sentences that tests/bench/translate_peers.py translates.

CHECK: twenty sentences of 5 to 40 words, varied in subject and form (questions, numbers,
names, lists, instructions, a long clause), with German and French translations written
for this benchmark, so that every engine's chrF is measured against a human reference.

SHORT and LONG: ten sentences each, written to be about 20 and about 60 tokens long for
the translation models' SentencePiece vocabularies; the benchmark counts and prints their
real lengths for each model.
"""

CHECK = [
    ("The cat is sleeping on the chair.",
     "Die Katze schläft auf dem Stuhl.",
     "Le chat dort sur la chaise."),
    ("Where is the nearest train station?",
     "Wo ist der nächste Bahnhof?",
     "Où est la gare la plus proche ?"),
    ("Go forward ten meters and then turn left.",
     "Gehen Sie zehn Meter geradeaus und biegen Sie dann links ab.",
     "Avancez de dix mètres, puis tournez à gauche."),
    ("I would like a cup of coffee with milk, please.",
     "Ich hätte gern eine Tasse Kaffee mit Milch, bitte.",
     "Je voudrais une tasse de café au lait, s'il vous plaît."),
    ("The meeting has been moved to Thursday at three o'clock.",
     "Die Besprechung wurde auf Donnerstag um drei Uhr verschoben.",
     "La réunion a été déplacée à jeudi à trois heures."),
    ("My doctor says that I should drink more water and sleep at least eight hours every night.",
     "Mein Arzt sagt, dass ich mehr Wasser trinken und jede Nacht mindestens acht Stunden schlafen sollte.",
     "Mon médecin dit que je devrais boire plus d'eau et dormir au moins huit heures chaque nuit."),
    ("Can you tell me how much this ticket costs?",
     "Können Sie mir sagen, wie viel diese Fahrkarte kostet?",
     "Pouvez-vous me dire combien coûte ce billet ?"),
    ("The museum is closed on Mondays.",
     "Das Museum ist montags geschlossen.",
     "Le musée est fermé le lundi."),
    ("We bought bread, cheese, apples and two bottles of wine at the market this morning.",
     "Wir haben heute Morgen auf dem Markt Brot, Käse, Äpfel und zwei Flaschen Wein gekauft.",
     "Nous avons acheté du pain, du fromage, des pommes et deux bouteilles de vin au marché ce matin."),
    ("The government announced new measures to reduce air pollution in the largest cities.",
     "Die Regierung hat neue Maßnahmen angekündigt, um die Luftverschmutzung in den größten Städten zu verringern.",
     "Le gouvernement a annoncé de nouvelles mesures pour réduire la pollution de l'air dans les plus grandes "
     "villes."),
    ("Please send me the report before the end of the week.",
     "Bitte schicken Sie mir den Bericht vor Ende der Woche.",
     "Veuillez m'envoyer le rapport avant la fin de la semaine."),
    ("Although it was raining heavily, the children wanted to play football in the park with their friends "
     "after school.",
     "Obwohl es stark regnete, wollten die Kinder nach der Schule mit ihren Freunden im Park Fußball spielen.",
     "Bien qu'il pleuve fort, les enfants voulaient jouer au football dans le parc avec leurs amis après "
     "l'école."),
    ("The new bridge will connect the two parts of the city.",
     "Die neue Brücke wird die beiden Teile der Stadt verbinden.",
     "Le nouveau pont reliera les deux parties de la ville."),
    ("She has been learning Japanese for three years.",
     "Sie lernt seit drei Jahren Japanisch.",
     "Elle apprend le japonais depuis trois ans."),
    ("Turn off the lights when you leave the room.",
     "Schalte das Licht aus, wenn du den Raum verlässt.",
     "Éteins la lumière quand tu quittes la pièce."),
    ("The company reported a profit of two million euros in the first quarter of the year.",
     "Das Unternehmen meldete im ersten Quartal des Jahres einen Gewinn von zwei Millionen Euro.",
     "L'entreprise a annoncé un bénéfice de deux millions d'euros au premier trimestre de l'année."),
    ("Is there a pharmacy open near the hotel?",
     "Gibt es in der Nähe des Hotels eine geöffnete Apotheke?",
     "Y a-t-il une pharmacie ouverte près de l'hôtel ?"),
    ("The scientists hope that the results of this study will help doctors to treat the disease earlier, "
     "before the first symptoms appear, and that fewer patients will need to stay in hospital for a long time.",
     "Die Wissenschaftler hoffen, dass die Ergebnisse dieser Studie den Ärzten helfen werden, die Krankheit "
     "früher zu behandeln, bevor die ersten Symptome auftreten, und dass weniger Patienten lange im Krankenhaus "
     "bleiben müssen.",
     "Les scientifiques espèrent que les résultats de cette étude aideront les médecins à traiter la maladie "
     "plus tôt, avant l'apparition des premiers symptômes, et que moins de patients devront rester longtemps à "
     "l'hôpital."),
    ("I lost my wallet on the bus yesterday.",
     "Ich habe gestern meine Brieftasche im Bus verloren.",
     "J'ai perdu mon portefeuille dans le bus hier."),
    ("Thank you very much for your help.",
     "Vielen Dank für Ihre Hilfe.",
     "Merci beaucoup pour votre aide."),
]

SHORT = [
    "The train to Berlin leaves at eight o'clock from platform four.",
    "Please close the window, it is getting cold in the room.",
    "Our new neighbours moved here from Canada last summer.",
    "The restaurant on the corner serves excellent fish and fresh salads.",
    "He forgot his umbrella at the office again this morning.",
    "The price of petrol has risen sharply over the past month.",
    "Children under twelve can visit the zoo for free on Sundays.",
    "I need to buy a birthday present for my sister tomorrow.",
    "The library will stay open until ten during the exam period.",
    "Heavy snow closed several roads in the mountains last night.",
]

LONG = [
    "The city council has decided to build a new public library near the central station, which will offer "
    "free internet access, a large reading room for students and a special section for children, and it is "
    "expected to open at the end of next year, if the builders can find enough workers in time.",
    "After walking for almost six hours through the forest, the hikers finally reached the small village at "
    "the foot of the mountain, where a friendly family offered them hot soup, fresh bread and a warm place "
    "to sleep for the night, and in the morning they showed them a shorter way back to the road.",
    "Researchers at the university have developed a new method for recycling plastic bottles that uses much "
    "less energy than the current process, and they believe that it could be used in factories around the "
    "world within the next five years, provided that the cost of the new machines comes down.",
    "Because the flight was delayed by more than three hours, the airline gave every passenger a voucher for "
    "a meal at the airport and promised to refund part of the ticket price to those who had missed their "
    "connections to other cities in Europe.",
    "My grandmother, who grew up on a farm in the south of the country, still remembers how the whole family "
    "worked together in the fields every summer to bring in the harvest before the autumn rains arrived and turned the narrow roads into rivers of mud.",
    "The new law requires all large companies to publish the difference between the salaries of men and "
    "women, and the government hopes that this will encourage employers to close the gap within the next "
    "decade, although many business leaders say that the rules are far too complicated.",
    "During the concert last night, the orchestra played music by several young composers from different "
    "countries, and the audience was so enthusiastic that the conductor agreed to perform two more pieces at "
    "the end, which kept everyone in the hall until almost midnight.",
    "If you want to apply for the position, please send your application together with a short letter "
    "explaining your experience and the names of two people who can give a reference before the end of the "
    "month, because the interviews will take place during the first week of June.",
    "The storm that hit the coast on Tuesday destroyed dozens of houses, left thousands of families without "
    "electricity and forced the authorities to close the main harbour for several days while the damage was "
    "repaired by teams of engineers who came from all over the region.",
    "When the small bookshop in our street was about to close, the neighbours organised a campaign to save it, "
    "and now it has become a meeting place where people come to read, talk and drink coffee together on quiet Saturday afternoons in winter.",
]
